#pragma once
// Turns a winner's plain-language house rule and the table's current rules
// script into a new script through an OpenRouter-style chat-completions
// service. Stateless: every call reads the environment afresh, sends one
// request and parses one answer. Safe to call from several threads at once.
//
// Environment, read at every call:
//   OPENROUTER_API_KEY   the service key (required, used as is)
//   OPENROUTER_MODEL     the model id; "openai/gpt-4o-mini" when unset/empty
//   OPENROUTER_URL       operator/test knob: when non-empty, replaces the
//                        built-in service address (http:// allowed)
//   ZELMO_LLM_TIMEOUT_MS operator/test knob: total time-out of one exchange
//                        in milliseconds (default 30 s)
//   ZELMO_LLM_MAX_ANSWER_BYTES  the largest answer body read (default 1 MiB).
//                        A longer one fails with
//                        "decode response: response body too large".
// A model's text quoted in an error (the raw content, the service's error
// message) is cut to kMaxQuotedBytes: errors are logged and sent back.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zelmo::rulegen {

struct GenerateRuleRequest {
  std::string CurrentScript;  // "current_script"
  std::string RulePrompt;     // "rule_prompt"
  std::string WinnerName;     // "winner_name"
  // A repair round: the script that failed its play-test and what the
  // play-test found. Both must be non-empty to be sent.
  std::string PreviousScript = {};  // "previous_script"
  std::string Feedback = {};        // "feedback"
};

// Both the shape the model answers in and the endpoint's reply.
struct GenerateRuleResponse {
  bool Rejected = false;    // "rejected"
  std::string Reason;       // "reason"
  std::string Script;       // "script"
  std::string Description;  // "description"
};

// Built-in settings of the service.
extern const std::string_view chatCompletionsURL;
extern const std::string_view refererURL;
inline constexpr std::string_view kDefaultModel = "openai/gpt-4o-mini";
inline constexpr size_t kMaxQuotedBytes = 2048;
inline constexpr std::string_view kDefaultRefusalReason =
    "The AI was unable to implement this rule.";

// The fixed system message that tells the model the script contract.
extern const std::string_view systemPrompt;

// Either a refusal (Rejected, Reason not blank) or an acceptance (Script not
// blank); on error no response.
Result<GenerateRuleResponse> GenerateRule(const GenerateRuleRequest& req);

// OPENROUTER_MODEL when non-empty, else kDefaultModel.
std::string modelName();

// The text inside the first fenced code block of s (an optional "json" tag
// dropped), or s unchanged when it holds none.
std::string stripMarkdownFences(std::string_view s);

// The user message and the request body exactly as sent. With a previous
// script and feedback, the message ends with a paragraph asking for a
// corrected complete script; otherwise it is the proposal alone.
std::string buildUserMessage(const GenerateRuleRequest& req);
std::string buildRequestBody(std::string_view model,
                             std::string_view user_message);

// Decodes an endpoint request body: first JSON value only, keys in any
// letter case, missing keys empty. False when the body is not an object of
// strings.
bool decodeGenerateRuleRequest(std::string_view body, GenerateRuleRequest* out);

// The response as one JSON object (no newline); false and empty fields are
// left out.
std::string EncodeGenerateRuleResponse(const GenerateRuleResponse& r);

}  // namespace zelmo::rulegen
