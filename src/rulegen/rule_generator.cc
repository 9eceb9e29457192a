/*
 * Sends a proposed house rule to a chat-completions service and turns the answer into either a
 * refusal or a new script. GenerateRule joins the prompt texts into one request body, posts it and
 * unpacks the reply in two layers: first the service's JSON envelope, then the JSON text that the
 * model wrote inside the first choice. Both layers report a wrong type through TypeErrors, which
 * keeps only the first mismatch. The request decoder and response encoder for the endpoint sit
 * beside this path and are not called by it. Calls share no changing state, only constants and one
 * compiled pattern.
 */
#include "rulegen/rule_generator.h"

#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "common/env.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/settings.h"
#include "common/utf8.h"
#include "rulegen/http_post.h"

// Both come from the build (CMake cache variables); there is no fallback here.
#if !defined(ZELMO_CHAT_COMPLETIONS_URL) || !defined(ZELMO_REFERER_URL)
#error \
    "ZELMO_CHAT_COMPLETIONS_URL and ZELMO_REFERER_URL must be defined by the build"
#endif

namespace zelmo::rulegen {

// The extern declarations in the header give these const objects external linkage; without them
// each would be local to this file.
const std::string_view chatCompletionsURL = ZELMO_CHAT_COMPLETIONS_URL;
const std::string_view refererURL = ZELMO_REFERER_URL;

namespace {
namespace json = boost::json;

// (?s) lets the dot match line breaks, and the lazy group stops at the first closing fence. A
// block tagged json that holds {"a":1} on its own line yields just {"a":1}, since the white space
// on both sides stays outside the group. Another tag, such as js, is kept as part of the captured
// text.
const RE2& FencePattern() {
  static const RE2 re("(?s)```(?:json)?\\s*(.*?)\\s*```");
  return re;
}
// Compiled while the program starts, before any request can race for it.
[[maybe_unused]] const RE2& kFenceAtStart = FencePattern();

std::string ServiceUrl() {
  std::string url = EnvString("OPENROUTER_URL");
  return url.empty() ? std::string(chatCompletionsURL) : url;
}

long TimeoutMs() {
  return static_cast<long>(settings::Integer("ZELMO_LLM_TIMEOUT_MS"));
}

size_t MaxAnswerBytes() {
  return static_cast<size_t>(settings::Integer("ZELMO_LLM_MAX_ANSWER_BYTES"));
}

// s cut to at most n bytes at a character boundary, saying how long it was:
// a model's text quoted in an error is logged and sent back.
std::string Cut(std::string_view s, size_t n) {
  // Past this return s is longer than n, so s[n] below is in range. It is the first byte left out;
  // while it is a UTF-8 continuation byte, cutting there would split a character. For "aé" (3
  // bytes) and n = 2, s[2] is a continuation byte and s[1] a lead byte, so n stops at 1 and only
  // "a" is kept.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // The ellipsis and the size come on top of n, so the result can be longer than n bytes.
  return std::string(s.substr(0, n)) + "… (" + std::to_string(s.size()) +
         " bytes)";
}

// The three numeric kinds share one name, because the messages tell JSON types apart, not the
// parser's storage types.
const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Collects the first type mismatch of a decode, in the wording of a typed
// JSON reader.
class TypeErrors {
 public:
  // Returns false in every case, so that a reader can record the mismatch and fail in one return
  // statement. Later mismatches leave the first text in place.
  bool Mismatch(const json::value& v, std::string_view where,
                std::string_view want) {
    if (!first_) {
      first_ = std::string("cannot decode ") + KindName(v) + " into " +
               std::string(where) + " of type " + std::string(want);
    }
    return false;
  }
  // The check a typed reader makes before it looks at keys.
  bool ObjectOrNull(const json::value& v, std::string_view where) {
    return v.is_object() || v.is_null() || Mismatch(v, where, "object");
  }
  // The returned field keeps pointers to this object and to out, so both must live until the
  // decode is over. A null value is accepted and leaves *out as it was.
  JsonField String(std::string_view key, std::string where, std::string* out) {
    return {key, [this, where, out](const json::value& v) {
              if (v.is_null()) return true;
              if (!v.is_string()) return Mismatch(v, where, "string");
              *out = std::string(v.get_string());
              return true;
            }};
  }
  JsonField Bool(std::string_view key, std::string where, bool* out) {
    return {key, [this, where, out](const json::value& v) {
              if (v.is_null()) return true;
              if (!v.is_bool()) return Mismatch(v, where, "bool");
              *out = v.get_bool();
              return true;
            }};
  }
  Status status() const { return first_ ? Status(Error(*first_)) : Status(); }

 private:
  std::optional<std::string> first_;
};

// The part of the chat-completions answer that is read.
struct ServiceAnswer {
  // Tells an empty or absent list apart from a first choice whose content is empty; the two end in
  // different errors.
  bool has_choice = false;  // "choices" held at least one element
  std::string content;      // choices[0].message.content
  std::optional<std::string> error_message;  // "error" present, not null
};

// The nested readers mirror the nesting of the JSON: choices calls choice for each element, which
// calls message, and all of them record into the same TypeErrors.
Result<ServiceAnswer> DecodeServiceAnswer(const json::value& v) {
  ServiceAnswer a;
  TypeErrors te;
  auto message = [&te](const json::value& m, std::string* content) {
    return te.ObjectOrNull(m, "choices.message") &&
           DecodeObject(
               m, {te.String("content", "choices.message.content", content)});
  };
  auto choice = [&te, &message](const json::value& c, std::string* content) {
    return te.ObjectOrNull(c, "choices") &&
           DecodeObject(c, {JsonField{"message", [&](const json::value& m) {
                                        return message(m, content);
                                      }}});
  };
  JsonField choices{"choices", [&](const json::value& v) {
                      // Cleared first, so that a second run of this reader replaces the earlier
                      // result instead of mixing with it.
                      a.has_choice = false;
                      a.content.clear();
                      if (v.is_null()) return true;
                      if (!v.is_array())
                        return te.Mismatch(v, "choices", "array");
                      const json::array& arr = v.get_array();
                      // Each element is type-checked although only the first one's content is
                      // kept, so a malformed second choice fails the whole decode.
                      for (size_t i = 0; i < arr.size(); ++i) {
                        std::string content;
                        if (!choice(arr[i], &content)) return false;
                        if (i == 0) a.content = std::move(content);
                      }
                      // Set only after the loop, so a list with a bad element never counts as
                      // holding a choice.
                      a.has_choice = !arr.empty();
                      return true;
                    }};
  JsonField error{
      "error", [&](const json::value& v) {
        if (v.is_null()) {
          a.error_message.reset();
          return true;
        }
        if (!te.ObjectOrNull(v, "error")) return false;
        // An error object without a message still sets error_message, to an empty string on the
        // first run, so the failure is not lost.
        std::string msg = a.error_message.value_or("");
        if (!DecodeObject(v, {te.String("message", "error.message", &msg)}))
          return false;
        a.error_message = std::move(msg);
        return true;
      }};
  // The generic text covers a decode that failed without any reader recording a mismatch.
  if (!te.ObjectOrNull(v, "response") || !DecodeObject(v, {choices, error}))
    return te.status().ok() ? Error("invalid response") : te.status().error();
  return a;
}

// Decodes the model's answer text into r; on failure r may be partly filled,
// as a typed reader leaves it.
Status DecodeModelAnswer(std::string_view text, GenerateRuleResponse* r) {
  // A syntax error returns here, before any field of r has been touched.
  Result<json::value> v = ParseJson(text);
  if (!v.ok()) return v.error();
  TypeErrors te;
  if (!te.ObjectOrNull(*v, "answer") ||
      !DecodeObject(
          *v, {te.Bool("rejected", "rejected", &r->Rejected),
               te.String("reason", "reason", &r->Reason),
               te.String("script", "script", &r->Script),
               te.String("description", "description", &r->Description)})) {
    return te.status().ok() ? Status(Error("invalid answer")) : te.status();
  }
  return Status();
}

}  // namespace

std::string modelName() {
  std::string m = EnvString("OPENROUTER_MODEL");
  return m.empty() ? std::string(kDefaultModel) : m;
}

// The search is not anchored: prose before and after the block is dropped along with the fences.
std::string stripMarkdownFences(std::string_view s) {
  std::string inner;
  if (RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), FencePattern(),
                        &inner)) {
    return inner;
  }
  return std::string(s);
}

std::string buildUserMessage(const GenerateRuleRequest& req) {
  std::string m = "Current script:\n```javascript\n";
  m += req.CurrentScript;
  m += "\n```\n\nNew rule proposed by ";
  m += req.WinnerName;
  m += ":\n";
  m += req.RulePrompt;
  if (!req.PreviousScript.empty() && !req.Feedback.empty()) {
    m += "\n\nA previous script for this rule failed when bots play-tested "
         "it:\n```javascript\n";
    m += req.PreviousScript;
    m += "\n```\n\nWhat the play-test found:\n";
    m += req.Feedback;
    m += "\n\nReturn a corrected, complete script that implements the rule "
         "and fixes these problems.";
  }
  return m;
}

// The literal pieces hold no quotes around the three inserted values, so AppendJsonString has to
// supply the quotes as well as the escaping.
std::string buildRequestBody(std::string_view model,
                             std::string_view user_message) {
  // Keys in alphabetical order at every level.
  std::string b = R"({"max_tokens":1200,"messages":[{"content":)";
  AppendJsonString(b, systemPrompt);
  b += R"(,"role":"system"},{"content":)";
  AppendJsonString(b, user_message);
  b += R"(,"role":"user"}],"model":)";
  AppendJsonString(b, model);
  b += R"(,"response_format":{"type":"json_object"},"temperature":0.3})";
  return b;
}

bool decodeGenerateRuleRequest(std::string_view body,
                               GenerateRuleRequest* out) {
  Result<json::value> v = ParseFirstJsonValue(body);
  if (!v.ok()) return false;
  return DecodeObject(*v, {StringField("current_script", &out->CurrentScript),
                           StringField("rule_prompt", &out->RulePrompt),
                           StringField("winner_name", &out->WinnerName),
                           StringField("previous_script", &out->PreviousScript),
                           StringField("feedback", &out->Feedback)});
}

std::string EncodeGenerateRuleResponse(const GenerateRuleResponse& r) {
  JsonWriter w;
  w.BeginObject();
  // Because false is left out, a reply without this key is an acceptance.
  if (r.Rejected) w.Key("rejected").Bool(true);
  if (!r.Reason.empty()) w.Key("reason").String(r.Reason);
  if (!r.Script.empty()) w.Key("script").String(r.Script);
  if (!r.Description.empty()) w.Key("description").String(r.Description);
  w.EndObject();
  return w.Take();
}

Result<GenerateRuleResponse> GenerateRule(const GenerateRuleRequest& req) {
  const std::string key = EnvString("OPENROUTER_API_KEY");
  // Checked before anything is built, so a missing key costs no network traffic.
  if (key.empty())
    return Error("OPENROUTER_API_KEY environment variable is not set");

  HttpPost post;
  post.url = ServiceUrl();
  post.body = buildRequestBody(modelName(), buildUserMessage(req));
  post.headers = {
      "Authorization: Bearer " + key,
      "Content-Type: application/json",
      "HTTP-Referer: " + std::string(refererURL),
      "X-Title: Zelmo",
  };
  // These two settings replace the defaults of HttpPost, which are 30000 ms and 8 MiB.
  post.timeout_ms = TimeoutMs();
  post.max_response_bytes = MaxAnswerBytes();

  HttpExchange ex = PostHttp(post);
  // kBuild and kSend leave no body to read and end here; kBody goes on to the parser with what
  // arrived.
  if (ex.failure == HttpExchange::Failure::kBuild) return Error(ex.error);
  if (ex.failure == HttpExchange::Failure::kSend)
    return Error::Wrap("OpenRouter request failed", Error(ex.error));
  // Only the body is read: the status code tells nothing that an "error"
  // object would not. A first value that arrived whole before a broken
  // transfer still counts.
  Result<json::value> body = ParseFirstJsonValue(ex.body);
  // When the transfer broke off, its error is reported rather than the parser's, since a truncated
  // body is the likelier cause of the bad JSON.
  if (!body.ok()) {
    return Error::Wrap("decode response",
                       ex.failure == HttpExchange::Failure::kBody
                           ? Error(ex.error)
                           : body.error());
  }

  Result<ServiceAnswer> answer = DecodeServiceAnswer(*body);
  if (!answer.ok()) return Error::Wrap("decode response", answer.error());
  // Tested before has_choice: an error answer usually carries no choices, and the service's own
  // message says more than "empty response".
  if (answer->error_message)
    return Error("OpenRouter: " + Cut(*answer->error_message, kMaxQuotedBytes));
  if (!answer->has_choice) return Error("empty response from OpenRouter");

  const std::string& content = answer->content;
  GenerateRuleResponse out;
  // The raw text is tried first because a valid answer may itself contain fences inside a string,
  // and stripping would then cut out its middle. If both attempts fail, the first error is
  // reported, as it describes the content quoted beside it.
  if (Status first = DecodeModelAnswer(content, &out); !first.ok()) {
    if (!DecodeModelAnswer(stripMarkdownFences(content), &out).ok()) {
      return Error("parse LLM output: " + first.message() +
                   " (raw: " + Cut(content, kMaxQuotedBytes) + ")");
    }
  }

  // A refusal returns before the script check, so it needs no script, and a blank reason gets the
  // default text.
  if (out.Rejected) {
    if (IsBlank(out.Reason)) out.Reason = std::string(kDefaultRefusalReason);
    return out;
  }
  // Only blankness is tested here; whether the script compiles or plays is not checked, and an
  // empty description is accepted.
  if (IsBlank(out.Script)) return Error("LLM returned empty script");
  return out;
}

}  // namespace zelmo::rulegen
