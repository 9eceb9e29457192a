// The main of every test binary that runs scripts on its main thread: the
// thread gets its ScriptEngine before the first test and keeps it until
// the last has ended.

#include <gtest/gtest.h>

#include "script/script_engine.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zelmo::ScriptEngine engine;
  return RUN_ALL_TESTS();
}
