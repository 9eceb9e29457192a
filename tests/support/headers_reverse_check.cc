// Compiled, never run: every support header, in reverse alphabetical
// order, so that each one comes before the others at least once.
// clang-format off
#include "support/ws_test_client.h"
#include "support/temp_dir.h"
#include "support/stderr_capture.h"
#include "support/ports.h"
#include "support/messages.h"
#include "support/http_test_client.h"
#include "support/fake_service_test.h"
#include "support/fake_conn.h"
#include "support/fake_chat_service.h"
#include "support/engine_test_util.h"
#include "support/child_process.h"
// clang-format on
