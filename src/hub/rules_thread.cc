#include "hub/rules_thread.h"

#include <memory>
#include <string>

#include "script/script_engine.h"

namespace zelmo::hub {

RulesThread::RulesThread(int index)
    : LaneExecutor("rules-" + std::to_string(index),
                   [] { return std::make_shared<ScriptEngine>(); }) {}

}  // namespace zelmo::hub
