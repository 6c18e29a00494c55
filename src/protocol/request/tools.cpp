/*
 * Converts a request's tool settings: declarations are appended as JSON text, while the tool
 * choice and the parallel-call setting become members of an object. Each declaration is first
 * reduced to the object that holds its fields plus the key of its schema, and is then written in
 * the target's layout. Namespace tools must have been flattened beforehand, since their type is
 * refused here. convert_tool_choice has to run before convert_parallel_tool_calls, because it
 * assigns the whole "tool_choice" member and would wipe out a flag placed inside it.
 */
#include "protocol/request/tools.hpp"

#include <string_view>

#include "common/json.hpp"

namespace vantrel::protocol::request {

namespace {

bj::string_view sv(std::string_view s) {
  return bj::string_view(s.data(), s.size());
}

// The schema of a custom tool: its free-text input wrapped in one member.
constexpr std::string_view kCustomInputSchema =
    R"({"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"})";
// Used when a tool that may carry a schema declares none, so the written declaration still has an
// object schema without properties.
constexpr std::string_view kEmptySchema = R"({"properties":{},"type":"object"})";

// Stands in for a missing "function" object, so that write_tool reports the missing name instead
// of following a null pointer.
const bj::value& null_value() {
  static const bj::value kNull;
  return kNull;
}

// How one client protocol declares a tool of a given kind.
struct Declaration {
  const bj::value* definition;  // the object holding name, description and schema
  const char* schema_key;       // nullptr for a custom tool
};

// The client decides what a type means: "custom" is a free-text tool from a responses client but
// an ordinary tool with a schema from a messages client. The returned pointer refers into `tool`,
// or to the static null, so nothing is copied.
Result<Declaration> declaration(const bj::value& tool, Protocol client) {
  std::string_view kind = text(tool, "type");
  switch (client) {
    case Protocol::ChatCompletions:
      if (kind == "function") {
        // A type was found, so the tool is an object and get_object cannot fail.
        const bj::value* function = json::find(tool.get_object(), "function");
        return Declaration{function ? function : &null_value(), "parameters"};
      }
      break;
    case Protocol::Responses:
      if (kind == "function") return Declaration{&tool, "parameters"};
      if (kind == "custom") return Declaration{&tool, nullptr};
      break;
    case Protocol::Messages:
      // A messages client may leave the type out; any other type is refused below.
      if (kind.empty() || kind == "custom") return Declaration{&tool, "input_schema"};
      break;
  }
  return unsupported_feature(kind);
}

// Appends the tool's declaration in the target's form.
Result<void> write_tool(std::string& out, const bj::value& tool, Protocol client, Protocol target,
                        ToolMap& map) {
  Declaration declared = VANTREL_TRY(declaration(tool, client));
  const bj::value& definition = *declared.definition;
  std::string_view name = text(definition, "name");
  if (name.empty()) return missing_field("name");
  const bj::object* fields = definition.if_object();  // an object: it has a name

  const bj::value* schema = nullptr;
  if (!declared.schema_key) {
    // The name is the alias if the tool came from a namespace, the same name under which the
    // model's calls will come back.
    map.custom_tools.emplace(name);
  } else {
    schema = json::find(*fields, declared.schema_key);
  }
  const auto write_schema = [&] {
    if (!declared.schema_key) {
      out += kCustomInputSchema;
    } else if (schema) {
      json::write_to(out, *schema);
    } else {
      out += kEmptySchema;
    }
  };
  const std::string_view description = text(definition, "description");

  // This layout returns early, so "strict" is not carried over to a messages target.
  if (target == Protocol::Messages) {
    out += R"({"description":)";
    json::write_string(out, description);
    out += R"(,"input_schema":)";
    write_schema();
    out += R"(,"name":)";
    json::write_string(out, name);
    out += '}';
    return {};
  }
  // The function's own members; a responses target has its "type" among them.
  out += target == Protocol::Responses ? R"({"description":)" : R"({"function":{"description":)";
  json::write_string(out, description);
  out += R"(,"name":)";
  json::write_string(out, name);
  out += R"(,"parameters":)";
  write_schema();
  // Copied as it is, whatever its type, and left out when the client did not send it.
  if (const bj::value* strict = json::find(*fields, "strict")) {
    out += R"(,"strict":)";
    json::write_to(out, *strict);
  }
  // The chat form has one more brace to close, that of the nested "function" object.
  out += target == Protocol::Responses ? R"(,"type":"function"})" : R"(},"type":"function"})";
  return {};
}

}  // namespace

Result<void> convert_tools(const ClientBody& body, Protocol client, Protocol target, ToolMap& map,
                           std::string& out) {
  // Leaves the text untouched instead of writing "[]", so the caller can tell that there are no
  // tools.
  if (body.tools().empty()) return {};
  out += '[';
  bool first = true;
  for (const bj::value* tool : body.tools()) {
    if (!first) out += ',';
    first = false;
    // A failure leaves an unfinished array in `out`, which the caller must not use.
    VANTREL_TRY_VOID(write_tool(out, *tool, client, target, map));
  }
  out += ']';
  return {};
}

Result<void> convert_tool_choice(const ClientBody& body, Protocol client, Protocol target,
                                 bj::object& out) {
  const bj::value* choice = body.find("tool_choice");
  if (!choice || choice->is_null()) return {};

  std::string_view mode;
  if (const bj::string* s = choice->if_string()) {
    mode = std::string_view(s->data(), s->size());
  } else {
    mode = text(*choice, "type");
  }
  std::string_view named;
  if (client == Protocol::ChatCompletions) {
    if (const bj::object* object = choice->if_object()) {
      if (const bj::value* function = json::find(*object, "function"))
        named = text(*function, "name");
    }
  } else if (body.tool_choice_name()) {
    // Set when the choice named a namespaced tool; the declared name would match no tool once the
    // namespaces are flattened.
    named = *body.tool_choice_name();
  } else {
    named = text(*choice, "name");
  }
  // Brings the messages word into line with the other two protocols, so the checks below know one
  // spelling; a messages target gets "any" back further down.
  if (mode == "any") mode = "required";

  // A name settles the choice whatever the mode says: {"type": "tool", "name": "grep"} becomes
  // {"type": "function", "function": {"name": "grep"}} for a chat target. A custom tool is chosen
  // as a function as well, matching how it is declared.
  if (!named.empty()) {
    switch (target) {
      case Protocol::ChatCompletions:
        out["tool_choice"] =
            bj::object{{"type", "function"}, {"function", bj::object{{"name", sv(named)}}}};
        break;
      case Protocol::Responses:
        out["tool_choice"] = bj::object{{"type", "function"}, {"name", sv(named)}};
        break;
      case Protocol::Messages:
        out["tool_choice"] = bj::object{{"type", "tool"}, {"name", sv(named)}};
        break;
    }
    return {};
  }
  // Also catches a choice of type "function" or "tool" that came without a name.
  if (mode != "auto" && mode != "none" && mode != "required")
    return unsupported_feature("this tool_choice");
  if (target == Protocol::Messages) {
    out["tool_choice"] = bj::object{{"type", mode == "required" ? "any" : sv(mode)}};
  } else {
    out["tool_choice"] = sv(mode);
  }
  return {};
}

void convert_parallel_tool_calls(const ClientBody& body, Protocol target, bj::object& out) {
  // A boolean here takes precedence; when it is missing or has another type, the flag inside the
  // tool choice is tried instead.
  if (const bj::value* parallel = body.find("parallel_tool_calls");
      parallel && parallel->is_bool()) {
    const bool allowed = parallel->get_bool();
    if (target != Protocol::Messages) {
      out["parallel_tool_calls"] = allowed;
      return;
    }
    // The messages protocol says it inside the tool choice, which therefore
    // has to exist; "auto" leaves the model's choice as it was.
    bj::value& choice = out["tool_choice"];
    // The lookup above inserts a null when no choice was converted, which this turns into "auto";
    // an object left by convert_tool_choice keeps its type and name.
    if (!choice.is_object()) choice = bj::object{{"type", "auto"}};
    // The two settings have opposite senses: parallel calls allowed means disabling is false.
    choice.get_object()["disable_parallel_tool_use"] = !allowed;
    return;
  }
  const bj::value* choice = body.find("tool_choice");
  const bj::object* fields = choice ? choice->if_object() : nullptr;
  const bj::value* disable = fields ? json::find(*fields, "disable_parallel_tool_use") : nullptr;
  // Turns the sense round again, so a disable flag of true becomes "parallel_tool_calls" false;
  // without a boolean flag nothing is written and the target's default applies.
  if (disable && disable->is_bool()) out["parallel_tool_calls"] = !disable->get_bool();
}

}  // namespace vantrel::protocol::request
