#include "handlers/run_request.hpp"

namespace velk::handlers {

RunPipelineRequest RunPipelineRequest::create(std::string pipeline,
                                              std::map<std::string, std::string> inputs) {
  return RunPipelineRequest{std::move(pipeline), std::nullopt, std::nullopt, std::move(inputs),
                            util::Uuid::new_v4()};
}

std::optional<std::string> pick_final_output(const config::PipelineConfig& pipeline,
                                             const config::ExecutionPlan& plan,
                                             const std::map<std::string, std::string>& outputs) {
  if (pipeline.output) {
    if (auto found = outputs.find(pipeline.output->step); found != outputs.end())
      return found->second;
  }
  if (!plan.levels.empty() && !plan.levels.back().empty()) {
    if (auto found = outputs.find(plan.levels.back().back()); found != outputs.end())
      return found->second;
  }
  return std::nullopt;
}

}  // namespace velk::handlers
