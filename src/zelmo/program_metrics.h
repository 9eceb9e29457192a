#pragma once
// The program's figures that the metrics read at each scrape: the backlog
// of the rules threads and the queues of the worker pools ("set_rule"
// scripts, rule generations, play-tests, recipe checks). The store's own
// gauges are set by "/metrics" itself (ops_routes.cc). Thread-safety: call once
// at start; the parts must outlive every scrape.

#include <memory>
#include <string_view>
#include <vector>

#include "hub/rules_thread.h"
#include "script/engine_pool.h"
#include "zelmo/generate_rule_route.h"
#include "zelmo/playtest_route.h"
#include "zelmo/recipes_route.h"

namespace zelmo {

// Each may be null: not watched.
struct ProgramParts {
  const std::vector<std::unique_ptr<hub::RulesThread>>* rulesThreads = nullptr;
  EnginePool* scriptWorkers = nullptr;
  RuleGenerationService* ruleGeneration = nullptr;
  PlaytestService* playtests = nullptr;
  RecipeService* recipes = nullptr;
};

// Registers the readers of parts and the build's version.
void WatchProgram(ProgramParts parts, std::string_view version);

}  // namespace zelmo
