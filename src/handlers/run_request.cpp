/*
 * Builds standalone run requests, chooses a run's final answer from its step outputs, and finds
 * the request events that open each run on a stream.
 */
#include "handlers/run_request.hpp"

#include <unordered_set>

namespace velk::handlers {

RunPipelineRequest RunPipelineRequest::create(std::string pipeline,
                                              std::map<std::string, std::string> inputs) {
  return RunPipelineRequest{.pipeline = std::move(pipeline),
                            .stream_id = std::nullopt,
                            .resume = std::nullopt,
                            .inputs = std::move(inputs),
                            .correlation_id = util::Uuid::new_v4()};
}

std::optional<std::string> pick_final_output(const config::PipelineConfig& pipeline,
                                             const config::ExecutionPlan& plan,
                                             const std::map<std::string, std::string>& outputs) {
  if (pipeline.output) {
    // The configured output step wins only if it produced an output; otherwise the search falls
    // through to the plan's last step.
    if (auto found = outputs.find(pipeline.output->step); found != outputs.end())
      return found->second;
  }
  // Both emptiness checks guard back(), which is undefined on an empty vector.
  if (!plan.levels.empty() && !plan.levels.back().empty()) {
    if (auto found = outputs.find(plan.levels.back().back()); found != outputs.end())
      return found->second;
  }
  return std::nullopt;
}

std::vector<const events::Event*> run_openings(std::span<const events::Event> stream) {
  std::vector<const events::Event*> openings;
  std::unordered_set<util::Uuid> opened;
  for (const auto& event : stream) {
    if (!event.kind.is<events::PipelineRequested>()) continue;
    // A request without a correlation id is always kept; for ids A, B, A, the third is skipped
    // because insert reports A already present.
    if (event.correlation_id && !opened.insert(*event.correlation_id).second) continue;
    openings.push_back(&event);
  }
  return openings;
}

}  // namespace velk::handlers
