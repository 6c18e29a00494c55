/*
 * Builds the JSON request bodies that the benchmarks send: two short one-question bodies and one
 * long agent conversation. For the long one, a fixed-seed generator is passed by reference through
 * the text builders, so each draw depends on the draws before it, and adding, removing or
 * reordering one changes all later text. Helpers supply the system prompt and the tool list. The
 * conversation then grows turn by turn, and the whole body is serialized after each turn to see
 * whether it is long enough. No state outlives a call.
 */
#include "agent_bodies.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>

namespace vantrel::bench {

namespace bj = boost::json;

namespace {

// Shared by both small bodies, so that they differ in the shape of the protocol and not in what is
// asked.
constexpr std::string_view kQuestion = "Write a function that reverses a string, with a unit test.";

// A small deterministic generator, so that every run sends the same bytes.
class Lcg {
 public:
  // Advances the state modulo 2^64 and returns its top 31 bits, so results run from 0 to
  // 2147483647.
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator are weak: with an odd multiplier and an odd increment the
    // lowest one simply alternates between 0 and 1. Since below() takes a remainder, which for a
    // small power of two looks only at the low bits, the shift has to bring the better high bits
    // down first.
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // Gives 0 to n - 1, so below(20) gives 0 to 19. `n` must not be zero, since it is the divisor.
  std::size_t below(std::size_t n) { return next() % n; }

 private:
  // The fixed start makes each new generator repeat the same sequence. Changing it changes the
  // text of the generated tool results.
  std::uint64_t state_ = 0x5eed;
};

// Serves both as variable names in the generated text and as file names in the conversation. The
// users take the length from std::size, so entries can be added, but that shifts what each draw
// selects.
constexpr std::string_view kIdentifiers[] = {
    "request",  "buffer", "parser",  "options", "result",   "config",  "session", "handler",
    "upstream", "stream", "payload", "headers", "deadline", "attempt", "model",   "route"};
// The order matters: source_file takes parameter types from the first four entries only, while
// return types come from the whole table.
constexpr std::string_view kTypes[] = {"std::string",  "std::size_t",   "bool",
                                       "int",          "double",        "std::vector<std::string>",
                                       "Result<void>", "const Request&"};

// A source file of about `size` bytes: code with quotes, escapes, tabs and
// some non-ASCII text in comments, as agents read them into tool results.
std::string source_file(Lcg& rng, std::string_view name, std::size_t size) {
  // The dash here and the accented letter in the loop below are multi-byte UTF-8. `size` is
  // compared with text.size(), so it counts bytes and not characters.
  std::string text =
      fmt::format("// {} — part of the service layer.\n#include \"{}.hpp\"\n\n", name, name);
  int function = 0;
  // The length is checked only between functions, so the text ends with a complete function and is
  // usually somewhat longer than `size`.
  while (text.size() < size) {
    auto id = kIdentifiers[rng.below(std::size(kIdentifiers))];
    auto type = kTypes[rng.below(std::size(kTypes))];
    text +=
        fmt::format("// Checks the {} before it is used; naïve callers pass it unchecked.\n", id);
    // The counter is part of the name, so no two functions in one file share a name even when type
    // and identifier repeat. The doubled brace is how the format string writes a single one.
    text +=
        fmt::format("{} check_{}_{}({} {}) {{\n", type, id, function++, kTypes[rng.below(4)], id);
    // Between 3 and 8 body lines. The count is drawn once, in the loop's initializer, and not
    // again on each pass.
    for (std::size_t line = 0, lines = 3 + rng.below(6); line < lines; ++line) {
      switch (rng.below(4)) {
        case 0:
          // The generated line itself holds backslash-quote pairs, for example fail("empty buffer:
          // \"2\""). In the JSON both the backslash and the quote are escaped again, so the
          // serialized body is longer than this text.
          text += fmt::format("\tif ({}.empty()) return fail(\"empty {}: \\\"{}\\\"\");\n", id, id,
                              line);
          break;
        case 1:
          // The generated code shows two backslashes inside the character literal, which become
          // four in the JSON.
          text +=
              fmt::format("\tauto {}_{} = {}.find('\\\\', {});\n", id, line, id, rng.below(100));
          break;
        case 2:
          // The doubled braces leave a literal {} in the generated log call, and the newline stays
          // as a backslash and an n instead of breaking the line. The factor is 1 to 64, never
          // zero.
          text +=
              fmt::format("\tlog(\"{} at {{}}\\n\", {}.size() * {});\n", id, id, rng.below(64) + 1);
          break;
        default:
          text += fmt::format("\tfor (std::size_t k = 0; k < {}; ++k) total += {}[k] & 0x{:02x};\n",
                              id, id, rng.below(255));
      }
    }
    // This is a plain append and not a format call, so the single braces are kept as they stand.
    text += "\treturn {};\n}\n\n";
  }
  return text;
}

// Builds test-runner output by whole test entries until it holds at least `size` bytes. The totals
// in the first line are fixed text and do not follow the number of entries generated below.
std::string test_output(Lcg& rng, std::size_t size) {
  std::string text = "[==========] Running 212 tests from 31 test suites.\n";
  int test = 0;
  while (text.size() < size) {
    auto id = kIdentifiers[rng.below(std::size(kIdentifiers))];
    // One draw in twenty on average takes the failure branch, whose longer, multi-line entry
    // breaks up the otherwise repetitive passing ones.
    if (rng.below(20) == 0) {
      // The backslash-t in the actual value is two characters in the text, not a tab. Line numbers
      // fall between 10 and 909, durations between 0 and 39 ms.
      text += fmt::format(
          "[ RUN      ] {}Test.HandlesCase{}\nsrc/{}.cpp:{}: Failure\nExpected equality of these "
          "values:\n"
          "  actual\n    Which is: \"{}\\t{}\"\n  expected\n    Which is: \"{}\"\n[  FAILED  ] "
          "{}Test.HandlesCase{} ({} ms)\n",
          id, test, id, rng.below(900) + 10, id, test, id, id, test, rng.below(40));
    } else {
      text += fmt::format(
          "[ RUN      ] {}Test.HandlesCase{}\n[       OK ] {}Test.HandlesCase{} ({} ms)\n", id,
          test, id, test, rng.below(40));
    }
    ++test;
  }
  return text;
}

// Writes one file header and then whole hunks until `size` is reached. With a size no larger than
// the header, only the header is returned.
std::string diff_text(Lcg& rng, std::string_view name, std::size_t size) {
  std::string text = fmt::format(
      "diff --git a/src/{0}.cpp b/src/{0}.cpp\n--- a/src/{0}.cpp\n+++ b/src/{0}.cpp\n", name);
  while (text.size() < size) {
    auto id = kIdentifiers[rng.below(std::size(kIdentifiers))];
    // Hunk positions are independent draws from 0 to 799, so they do not ascend through the file.
    // The doubled braces come out as the single braces of the added block.
    text += fmt::format(
        "@@ -{},7 +{},8 @@\n   auto {} = read();\n-  if (!{}) return;\n+  if (!{}) {{\n+    return "
        "fail(\"no {}\");\n+  }}\n   use({});\n",
        rng.below(800), rng.below(800), id, id, id, id, id);
  }
  return text;
}

// Turns name and description pairs into a JSON schema for a tool's input. The lists only refer to
// the caller's temporaries, which is enough because the object copies the strings before the call
// ends.
bj::object schema(std::initializer_list<std::pair<std::string_view, std::string_view>> properties,
                  std::initializer_list<std::string_view> required) {
  bj::object props;
  for (auto [name, description] : properties) {
    // Each property is declared as a string, including those that hold numbers or flags, such as
    // `limit` or `replace_all`. A repeated name would replace the earlier entry.
    props[name] = bj::object{{"type", "string"}, {"description", description}};
  }
  // An empty `required` still yields an empty array in the schema, as for run_tests and git_diff,
  // instead of leaving the key out.
  bj::array req;
  for (auto name : required) req.emplace_back(name);
  return bj::object{{"type", "object"},
                    {"properties", std::move(props)},
                    {"required", std::move(req)},
                    {"additionalProperties", false}};
}

bj::object tool(std::string_view name, std::string_view description, bj::object input_schema) {
  return bj::object{
      {"name", name}, {"description", description}, {"input_schema", std::move(input_schema)}};
}

// The conversation built below calls read_file, bash and git_diff. Their names and input keys here
// have to stay in step with coding_agent_messages_body, or its tool calls would no longer fit the
// tools it declares.
bj::array tools() {
  bj::array out;
  out.push_back(tool("read_file",
                     "Reads a file from the local filesystem. The path must be absolute. By "
                     "default it reads up to "
                     "2000 lines from the start; give an offset and a limit for long files. Lines "
                     "longer than 2000 "
                     "characters are cut. Results are returned with line numbers starting at 1.",
                     schema({{"file_path", "The absolute path of the file to read"},
                             {"offset", "The line number to start reading from"},
                             {"limit", "The number of lines to read"}},
                            {"file_path"})));
  out.push_back(tool("write_file",
                     "Writes a file to the local filesystem, replacing the file if it exists.",
                     schema({{"file_path", "The absolute path of the file to write"},
                             {"content", "The content to write to the file"}},
                            {"file_path", "content"})));
  out.push_back(
      tool("edit_file",
           "Performs an exact string replacement in a file. The edit fails when old_string is not "
           "unique "
           "in the file; give more surrounding context to make it unique, or use replace_all.",
           schema({{"file_path", "The absolute path of the file to modify"},
                   {"old_string", "The text to replace"},
                   {"new_string", "The text to replace it with"},
                   {"replace_all", "Replace every occurrence of old_string"}},
                  {"file_path", "old_string", "new_string"})));
  out.push_back(tool(
      "bash",
      "Executes a bash command in a persistent shell session with an optional timeout. Quote paths "
      "that contain spaces. Avoid interactive commands. Output beyond 30000 characters is cut.",
      schema({{"command", "The command to execute"},
              {"timeout", "Optional timeout in milliseconds (max 600000)"},
              {"description", "A short description of what the command does"}},
             {"command"})));
  out.push_back(tool(
      "grep", "Searches file contents with regular expressions; supports globs and file types.",
      schema({{"pattern", "The regular expression to search for"},
              {"path", "File or directory to search in"},
              {"glob", "Glob pattern to filter files"},
              {"output_mode", "content, files_with_matches or count"}},
             {"pattern"})));
  out.push_back(tool("glob", "Fast file pattern matching that works with any codebase size.",
                     schema({{"pattern", "The glob pattern to match files against"},
                             {"path", "The directory to search in"}},
                            {"pattern"})));
  out.push_back(tool(
      "list_directory", "Lists files and directories in a given path.",
      schema({{"path", "The absolute path of the directory"}, {"ignore", "Globs to leave out"}},
             {"path"})));
  out.push_back(
      tool("web_fetch", "Fetches content from a URL and processes it with a prompt.",
           schema({{"url", "The URL to fetch content from"}, {"prompt", "What to extract"}},
                  {"url", "prompt"})));
  out.push_back(
      tool("todo_write",
           "Creates and manages a structured task list for the current coding session, to track "
           "progress and show the user what is being done.",
           schema({{"todos", "The updated todo list as JSON text"}}, {"todos"})));
  out.push_back(
      tool("run_tests", "Runs the project's test suite or a filtered part of it.",
           schema({{"filter", "A test name filter"}, {"build_dir", "The build directory"}}, {})));
  out.push_back(tool(
      "git_diff", "Shows the working tree's changes against a revision.",
      schema({{"revision", "The revision to compare with"}, {"path", "Limit to this path"}}, {})));
  out.push_back(
      tool("search_symbols", "Finds the definitions and references of a symbol in the code index.",
           schema({{"symbol", "The symbol name"}, {"kind", "function, class or variable"}},
                  {"symbol"})));
  return out;
}

// Repeats the ten rules in order until at least `size` bytes are reached, then adds the
// environment block, so the result is longer than `size`. A size of 0 gives the environment block
// alone.
std::string system_prompt(std::size_t size) {
  constexpr std::string_view kRules[] = {
      "You are an interactive command-line tool that helps users with software engineering tasks. ",
      "Use the instructions below and the tools available to you to assist the user. ",
      "Be concise, direct and to the point; answer in fewer than four lines unless asked for "
      "detail. ",
      "When you run a non-trivial bash command, explain what it does and why you are running it. ",
      "Never introduce code that exposes or logs secrets and keys; never commit secrets to the "
      "repository. ",
      "Follow the existing code conventions: look at neighbouring files, imports and tests before "
      "you edit. ",
      "Before you use a library, check that the codebase already uses it (package manifests, "
      "imports). ",
      "Run the lint and type-check commands after a change when they are known; ask for them "
      "otherwise. ",
      "Use the todo tool to plan work with several steps and mark items done as soon as they are "
      "done. ",
      "Prefer editing existing files to creating new ones; never create documentation files "
      "unasked. ",
  };
  std::string text;
  // The index wraps with the remainder: k = 10 selects the first rule again. Each rule ends in a
  // space, so they join without a separator.
  for (std::size_t k = 0; text.size() < size; ++k) text += kRules[k % std::size(kRules)];
  text +=
      "\n<env>\nWorking directory: /home/dev/project\nIs directory a git repo: Yes\nPlatform: "
      "linux\n</env>";
  return text;
}

}  // namespace

// In this protocol the system prompt is the first entry of `messages`, unlike in
// small_messages_body, where it is a field of its own.
std::string small_chat_body(std::string_view model, bool stream) {
  bj::object body{
      {"model", model},
      {"messages",
       bj::array{bj::object{{"role", "system"}, {"content", "You are a helpful coding assistant."}},
                 bj::object{{"role", "user"}, {"content", kQuestion}}}},
      {"max_tokens", 512},
      {"stream", stream}};
  return bj::serialize(body);
}

// Keeps the prompt, question and token limit of small_chat_body, but puts the system text beside
// `messages`, which then holds the user's entry alone.
std::string small_messages_body(std::string_view model, bool stream) {
  bj::object body{{"model", model},
                  {"max_tokens", 512},
                  {"system", "You are a helpful coding assistant."},
                  {"messages", bj::array{bj::object{{"role", "user"}, {"content", kQuestion}}}},
                  {"stream", stream}};
  return bj::serialize(body);
}

std::string coding_agent_messages_body(std::string_view model, bool stream, std::size_t size) {
  // A new generator for each call, so the tool results do not depend on earlier calls or on the
  // model name.
  Lcg rng;
  bj::array messages;
  messages.push_back(bj::object{
      {"role", "user"},
      {"content",
       bj::array{bj::object{{"type", "text"},
                            {"text",
                             "The session tests fail after the refactoring of the request "
                             "parser. Find out why, fix it, and run the whole suite."}}}}});

  // The empty `messages` array holds the key's place before `stream`. Later assignments replace
  // the value and leave the key where it is.
  bj::object body{
      {"model", model},
      {"max_tokens", 16384},
      {"system", bj::array{bj::object{{"type", "text"}, {"text", system_prompt(12 * 1024)}}}},
      {"tools", tools()},
      {"messages", bj::array{}},
      {"stream", stream}};

  // Turns of (assistant tool call, user tool result) until the size is reached.
  for (std::size_t turn = 0;; ++turn) {
    // Links the call to its result, so the same value goes into both messages of a turn. Turn 7
    // gives toolu_bench_007; from turn 1000 on the number just gets wider and stays unique.
    const std::string id = fmt::format("toolu_bench_{:03}", turn);
    // Names repeat every 16 turns and tools every 3, so the same pair of tool and name comes back
    // only after 48 turns. Turn 3, for instance, reads options.cpp and turn 18 reads parser.cpp.
    const auto name = kIdentifiers[turn % std::size(kIdentifiers)];
    bj::object input;
    std::string result;
    std::string_view tool_name;
    std::string intro;
    switch (turn % 3) {
      case 0:
        tool_name = "read_file";
        input["file_path"] = fmt::format("/home/dev/project/src/{}.cpp", name);
        intro = fmt::format("Let me read src/{}.cpp to see how it handles the input.", name);
        // The target is 9000 to 14999 bytes. It is drawn before source_file starts its own draws
        // from the same generator.
        result = source_file(rng, name, 9000 + rng.below(6000));
        break;
      case 1:
        tool_name = "bash";
        input["command"] = "cmake --build build -j8 && ctest --test-dir build --output-on-failure";
        input["description"] = "Build and run the test suite";
        intro = "I'll build and run the tests to see the failures.";
        // Targets 5000 to 8999 bytes; the diff in the next case is the shortest result, at 3000 to
        // 5999.
        result = test_output(rng, 5000 + rng.below(4000));
        break;
      default:
        tool_name = "git_diff";
        input["revision"] = "HEAD~1";
        input["path"] = fmt::format("src/{}.cpp", name);
        intro = "Let me look at what the refactoring changed in this file.";
        result = diff_text(rng, name, 3000 + rng.below(3000));
    }
    // Call and result are appended as a pair, since each tool_result must answer a tool_use in the
    // assistant message just before it.
    messages.push_back(
        bj::object{{"role", "assistant"},
                   {"content", bj::array{bj::object{{"type", "text"}, {"text", intro}},
                                         bj::object{{"type", "tool_use"},
                                                    {"id", id},
                                                    {"name", tool_name},
                                                    {"input", std::move(input)}}}}});
    messages.push_back(bj::object{
        {"role", "user"},
        {"content", bj::array{bj::object{
                        {"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}}}});
    // Copied and not moved, because `messages` has to keep the conversation for the next turn.
    body["messages"] = messages;
    std::string text = bj::serialize(body);
    // Measures the serialized text, whose escapes and keys make it longer than the raw strings.
    // The check comes after a full turn, so even a size of 0 yields one tool call with its result.
    if (text.size() >= size) return text;
  }
}

}  // namespace vantrel::bench
