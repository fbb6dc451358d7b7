#include "handlers/run_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <latch>
#include <utility>
#include <variant>
#include <vector>

#include "handlers/agent_step.hpp"
#include "handlers/emit_event.hpp"
#include "runtime/shell_session_pool.hpp"
#include "util/utf8.hpp"
#include "util/worker_pool.hpp"
#include "util/terminal_text.hpp"

namespace velk::handlers {

namespace {

constexpr std::size_t kOutputInTask = 2000;

enum class Mode { Standalone, Routed, Resumed };

Mode mode_of(const RunPipelineRequest& request) {
  if (!request.stream_id) return Mode::Standalone;
  return request.resume ? Mode::Resumed : Mode::Routed;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string available_pipelines(const config::Project& project) {
  if (project.pipelines.empty()) return "(none)";
  std::string names;
  for (const auto& [name, _] : project.pipelines) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// The agent's own limit for each model call, else the project's default; the text names the
// setting that a person would change.
llm::ChatDeadline model_deadline(const config::AgentConfig& agent,
                                 const config::DefaultsConfig& defaults) {
  // Far beyond any real call, and still inside the clock's range in milliseconds.
  constexpr std::uint64_t kLongestSecs = 100ull * 365 * 24 * 3600;
  const std::uint64_t secs =
      std::min(agent.timeout_secs.value_or(defaults.timeout_secs), kLongestSecs);
  return llm::ChatDeadline{.limit = std::chrono::seconds(secs),
                           .setting = agent.timeout_secs
                                          ? fmt::format("`timeout_secs` of agent `{}`", agent.name)
                                          : std::string("`defaults.timeout_secs` in project.yml")};
}

// One step of a level. The slot is written by the step alone and read by the run only after
// the step has signalled `done`.
struct StepTask {
  std::string step_id;
  std::optional<std::expected<StepResult, std::string>> outcome;
};

// Runs on the step pool or the run's own thread: nothing may escape it.
void step_task(StepContext& context, std::stop_token stop, StepTask& task) {
  try {
    task.outcome = run_agent_step(context, stop);
  } catch (const std::exception& error) {
    task.outcome = std::unexpected(fmt::format("step task panicked: {}", error.what()));
  } catch (...) {
    task.outcome = std::unexpected(std::string("step task panicked: unknown failure"));
  }
}

class PipelineRun {
 public:
  PipelineRun(runtime::Runtime& runtime, const RunPipelineRequest& request, ProgressSink& progress,
              std::stop_token stop)
      : runtime_(runtime),
        request_(request),
        progress_(progress),
        stop_(std::move(stop)),
        mode_(mode_of(request)) {}

  std::expected<RunPipelineResult, std::string> run() {
    const auto& project = *runtime_.config;
    const auto found = project.pipelines.find(request_.pipeline);
    if (found == project.pipelines.end())
      return std::unexpected(fmt::format("pipeline '{}' not found. Available: {}",
                                         request_.pipeline, available_pipelines(project)));
    pipeline_ = found->second;
    auto plan = config::build_execution_plan(pipeline_);
    if (!plan)
      return std::unexpected(
          fmt::format("failed to build execution plan: {}", plan.error().message()));
    plan_ = std::move(*plan);

    memory_ = tools::MemoryStore::create(runtime_.bus);
    stream_ = request_.stream_id ? *request_.stream_id : new_run_stream_id(pipeline_.name);
    std::size_t step_count = 0;
    for (const auto& level : plan_.levels) step_count += level.size();

    // The run's start is on record before any step acts; a start the store refuses ends the
    // run here with the store's error.
    if (mode_ == Mode::Standalone) {
      if (auto recorded = announce(events::PipelineRequested{pipeline_.name, request_.inputs});
          !recorded)
        return std::unexpected(recorded.error().to_string());
      requested_ = true;
    }
    if (mode_ != Mode::Resumed) {
      if (auto recorded = announce(
              events::WorkflowStarted{fmt::format("pipeline: {}", pipeline_.name), step_count});
          !recorded)
        return fail(recorded.error().to_string());
    }
    started_ = true;
    fill_absent_inputs();
    show(fmt::format("  Execution plan: {} steps, {} levels\n\n", step_count, plan_.levels.size()));

    if (mode_ == Mode::Resumed) {
      for (const auto& [step_id, output] : request_.resume->frozen_outputs) {
        outputs_[step_id] = output;
        results_[step_id] = StepResult{.step_id = step_id,
                                       .agent_name = agent_of(step_id),
                                       .output = output,
                                       .iterations = 0,
                                       .success = true};
      }
    }

    for (std::size_t index = 0; index < plan_.levels.size(); ++index) {
      if (stop_.stop_requested()) return fail(std::string(kInterruptedError));
      if (auto failed = run_level(index + 1, plan_.levels[index])) return fail(std::move(*failed));
    }

    // A last level whose steps the stop cut short ends as an interrupted run, not as a finished
    // one with failing steps.
    if (stop_.stop_requested() && !success_) return fail(std::string(kInterruptedError));
    auto final_output = pick_final_output(pipeline_, plan_, outputs_);
    std::optional<RecordError> lost;
    const auto end = [&](events::EventKind kind) {
      if (auto ended = record_end(std::move(kind)); !ended && !lost)
        lost = std::move(ended.error());
    };
    end(events::WorkflowCompleted{success_});
    if (success_ && final_output) end(events::ResponseReady{stream_, *final_output});
    if (mode_ != Mode::Routed)
      end(events::PipelineCompleted{.pipeline = pipeline_.name,
                                    .success = success_,
                                    .final_output = final_output,
                                    .error = std::nullopt});
    close_shell();
    if (lost)
      return std::unexpected(
          fmt::format("the run ended, but its end could not be recorded: {}", lost->to_string()));
    return RunPipelineResult{.pipeline_name = pipeline_.name,
                             .success = success_,
                             .final_output = std::move(final_output),
                             .step_results = std::move(results_)};
  }

 private:
  // Runs one level; the error of the run when the level fails. Every thread of the level has
  // ended when this returns.
  std::optional<std::string> run_level(std::size_t number, const std::vector<std::string>& level) {
    if (level.size() == 1)
      show(fmt::format("  Level {}: {}\n", number, level.front()));
    else
      show(fmt::format("  Level {} (parallel): {}\n", number, fmt::join(level, ", ")));

    std::vector<std::unique_ptr<StepTask>> tasks;
    std::vector<std::shared_ptr<StepContext>> contexts;
    std::optional<std::string> failure;
    for (const auto& step_id : level) {
      if (mode_ == Mode::Resumed && request_.resume->frozen_steps.contains(step_id)) continue;
      auto context = step_context(step_id);
      if (!context) {
        failure = std::move(context.error());
        break;
      }
      auto task = std::make_unique<StepTask>();
      task->step_id = step_id;
      tasks.push_back(std::move(task));
      contexts.push_back(std::make_shared<StepContext>(std::move(*context)));
    }
    run_steps(tasks, contexts);

    // Every step has ended; the first failure in level order is the run's.
    for (auto& task : tasks) {
      if (failure) continue;
      auto& outcome = *task->outcome;
      if (!outcome) {
        failure = std::move(outcome.error());
        continue;
      }
      auto& result = *outcome;
      show(fmt::format("    [{}] {} ({} iterations)\n", result.step_id,
                       result.success ? "done" : "FAILED", result.iterations));
      if (!result.success) success_ = false;
      outputs_[result.step_id] = result.output;
      results_[result.step_id] = std::move(result);
    }
    if (failure) return failure;
    show("\n");
    return std::nullopt;
  }

  // Runs the steps of one level at the same time: all but the first on the runtime's bounded
  // step pool (they wait there when it is busy), the first on this thread. Returns once every
  // step has ended, whichever way. A step never waits for the pool, so the pool cannot lock up.
  void run_steps(std::vector<std::unique_ptr<StepTask>>& tasks,
                 std::vector<std::shared_ptr<StepContext>>& contexts) {
    if (tasks.empty()) return;
    std::optional<util::WorkerPool> own;
    util::WorkerPool* pool = runtime_.step_pool.get();
    if (pool == nullptr && tasks.size() > 1) pool = &own.emplace(tasks.size() - 1);
    std::latch done(static_cast<std::ptrdiff_t>(tasks.size() - 1));
    std::stop_token stop = stop_;
    for (std::size_t index = 1; index < tasks.size(); ++index) {
      StepTask* task = tasks[index].get();
      std::shared_ptr<StepContext> context = contexts[index];
      bool queued = pool->submit([task, context, stop, &done](std::stop_token) {
        step_task(*context, stop, *task);
        done.count_down();
      });
      if (!queued) {
        step_task(*context, stop, *task);
        done.count_down();
      }
    }
    step_task(*contexts.front(), stop, *tasks.front());
    done.wait();
  }

  std::expected<StepContext, std::string> step_context(const std::string& step_id) const {
    const auto step = std::find_if(pipeline_.steps.begin(), pipeline_.steps.end(),
                                   [&](const auto& s) { return s.id == step_id; });
    if (step == pipeline_.steps.end())
      return std::unexpected(fmt::format("step '{}' not found in pipeline config", step_id));
    const auto& project = *runtime_.config;
    const auto agent = project.agents.find(step->agent);
    if (agent == project.agents.end())
      return std::unexpected(
          fmt::format("agent '{}' not found for step '{}'", step->agent, step_id));

    return StepContext{
        .runtime = runtime_,
        .step_id = step_id,
        .agent = agent->second,
        .task = fill_task(step->task, task_inputs_, outputs_),
        .context_from_previous = context_from_previous(*step, outputs_),
        .run_stream_id = stream_,
        .correlation_id = request_.correlation_id,
        .approval = {.channel = pipeline_.approval_channel ? pipeline_.approval_channel
                                                           : runtime_.approval_channel,
                     .timeout = runtime_.approval_timeout},
        .memory = memory_,
        .provider = llm::with_deadline(runtime_.provider,
                                       model_deadline(agent->second, project.config.defaults))};
  }

  std::string agent_of(const std::string& step_id) const {
    for (const auto& step : pipeline_.steps)
      if (step.id == step_id) return step.agent;
    return {};
  }

  // A run that started records its end even when it fails, so the stream never reads as a run
  // still going; a run whose start was refused records an end only for what is on record.
  std::unexpected<std::string> fail(std::string error) {
    // What a cancelled step reports (a cancelled model call) is only the stop's consequence.
    if (stop_.stop_requested()) error = kInterruptedError;
    if (started_) emit(events::WorkflowCompleted{false});
    if (mode_ == Mode::Resumed || requested_)
      emit(events::PipelineCompleted{.pipeline = pipeline_.name,
                                     .success = false,
                                     .final_output = std::nullopt,
                                     .error = error});
    close_shell();
    return std::unexpected(std::move(error));
  }

  void close_shell() {
    if (runtime_.shell_pool)
      runtime_.shell_pool->close_session({stream_, request_.correlation_id}, "workflow_end");
  }

  [[nodiscard]] RecordResult<void> announce(events::EventKind kind) {
    return record(*runtime_.bus, stream_, std::move(kind), request_.correlation_id);
  }

  // The end of a failed run: the failure goes back to the caller whatever the store says. A
  // lost end leaves the stream reading as unfinished, which is what it is on record (a service
  // records its own end and tries that again).
  void emit(events::EventKind kind) {
    (void)emit_event(*runtime_.bus, stream_, std::move(kind), request_.correlation_id);
  }

  // The end of a finished run. Under the service the router records the run's completion and
  // tries it again until it is stored, so a lost event here is only a lost detail. A run of its
  // own is finished only once its end is on record: a caller told "completed" while the store
  // reads "running" would be told the opposite of the audit trail.
  [[nodiscard]] RecordResult<void> record_end(events::EventKind kind) {
    if (mode_ != Mode::Routed) return announce(std::move(kind));
    emit(std::move(kind));
    return {};
  }

  // Progress names steps and pipelines as configured: shown escaped, like every stored text.
  // A declared input that the run was not given reads as empty text in every task (a
  // required one never gets here: the run is refused first); the run says which.
  void fill_absent_inputs() {
    task_inputs_ = request_.inputs;
    std::vector<std::string> absent;
    for (const config::PipelineInput& input : pipeline_.inputs)
      if (task_inputs_.emplace(input.name, std::string()).second)
        absent.push_back(fmt::format("`{}`", input.name));
    if (absent.size() == 1)
      show(fmt::format("  Input {} not given: it reads as empty text\n", absent.front()));
    else if (!absent.empty())
      show(
          fmt::format("  Inputs {} not given: they read as empty text\n", fmt::join(absent, ", ")));
  }

  void show(std::string_view text) {
    if (mode_ == Mode::Standalone) progress_.write(util::terminal_text(text));
  }

  runtime::Runtime& runtime_;
  const RunPipelineRequest& request_;
  ProgressSink& progress_;
  std::stop_token stop_;
  Mode mode_;

  config::PipelineConfig pipeline_;
  config::ExecutionPlan plan_;
  std::shared_ptr<tools::MemoryStore> memory_;
  std::string stream_;
  std::map<std::string, std::string> task_inputs_;  // the given inputs, the absent ones empty
  std::map<std::string, std::string> outputs_;
  std::map<std::string, StepResult> results_;
  bool success_ = true;
  bool requested_ = false;  // a standalone run's PipelineRequested is on record
  bool started_ = false;    // its WorkflowStarted is (a resumed run's was, by the run it resumes)
};

}  // namespace

std::string new_run_stream_id(std::string_view pipeline) {
  return fmt::format("pipeline-{}-{}", pipeline, util::Uuid::new_v4().to_string());
}

std::string fill_task(std::string task, const std::map<std::string, std::string>& inputs,
                      const std::map<std::string, std::string>& outputs) {
  for (const auto& [name, value] : inputs)
    replace_all(task, fmt::format("${{inputs.{}}}", name), value);
  for (const auto& [step_id, output] : outputs)
    replace_all(task, fmt::format("${{steps.{}.output}}", step_id),
                util::cut_at_boundary(output, kOutputInTask));
  return task;
}

std::string context_from_previous(const config::PipelineStep& step,
                                  const std::map<std::string, std::string>& outputs) {
  std::string context;
  for (const auto& dependency : step.depends_on) {
    if (auto found = outputs.find(dependency); found != outputs.end())
      context += fmt::format("## Output from step '{}':\n{}\n\n", dependency, found->second);
  }
  return context;
}

std::expected<RunPipelineResult, std::string> run_pipeline(runtime::Runtime& runtime,
                                                           const RunPipelineRequest& request,
                                                           ProgressSink& progress,
                                                           std::stop_token stop) {
  return PipelineRun(runtime, request, progress, std::move(stop)).run();
}

}  // namespace velk::handlers
