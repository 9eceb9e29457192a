// Compiled, never run: every support header, in alphabetical order (the
// reverse order is headers_reverse_check.cc).
#include "support/child_process.h"
#include "support/engine_test_util.h"
#include "support/fake_chat_service.h"
#include "support/fake_conn.h"
#include "support/fake_service_test.h"
#include "support/http_test_client.h"
#include "support/messages.h"
#include "support/ports.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/ws_test_client.h"
