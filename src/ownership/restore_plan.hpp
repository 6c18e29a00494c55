#pragma once
// Giving an owned file back the content it would have without us, keeping
// what the user changed since, or refusing while that would still point at
// this gateway.
//
// Callers hold the agent-configuration lock around a whole restore, so no
// other writer changes the file or its journal between the plan and its
// execution. Callers restoring several files prepare every one first, so
// that a refusal stops them before anything changes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace vantrel::ownership {

struct RestorePlan {
  enum class Kind {
    Skip,    // not owned by this port: touch nothing
    Remove,  // the file must not exist
    Write,   // the file must hold `text`
  };
  Kind kind = Kind::Skip;
  std::string text;  // Write only

  static RestorePlan skip() { return {Kind::Skip, {}}; }
  static RestorePlan remove() { return {Kind::Remove, {}}; }
  static RestorePlan write(std::string text) { return {Kind::Write, std::move(text)}; }
  bool operator==(const RestorePlan&) const = default;
};

// Decides how to restore `file` for the gateway on `port`; reads files,
// writes none. An untouched file gets its journal's original back exactly
// as stored (comments and layout included); an edited one the revert with
// model reset, written in the codec's layout. Refuses with
// "Original backup still points to this gateway; restore the original
// endpoint manually before stopping", or "{file} still points to this
// gateway after a conflicting edit; restore its endpoint before stopping".
// Other errors are the system's, the journal reader's and the codec's.
[[nodiscard]] Result<RestorePlan> prepare(const std::filesystem::path& file, std::uint16_t port);

// Prepares and carries out the plan, then deletes the journal. False when
// the file is not owned by `port` (nothing touched). A refusal or an error
// before the write changes nothing; when the write succeeds but the journal
// cannot be deleted, the error has the context "Remove restored ownership
// record" and the file stays restored.
[[nodiscard]] Result<bool> restore(const std::filesystem::path& file, std::uint16_t port);

}  // namespace vantrel::ownership
