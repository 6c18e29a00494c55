#include "ownership/restore_plan.hpp"

#include <boost/json.hpp>

#include "ownership/atomic.hpp"
#include "ownership/codec.hpp"
#include "ownership/file_io.hpp"
#include "ownership/gateway_refs.hpp"
#include "ownership/journal.hpp"
#include "ownership/revert.hpp"

namespace vantrel::ownership {

namespace bj = boost::json;

Result<RestorePlan> prepare(const std::filesystem::path& file, std::uint16_t port) {
  if (!owns(file, port)) return RestorePlan::skip();
  const Journal journal =
      VANTREL_TRY(parse_journal(VANTREL_TRY(detail::read_existing(journal_path(file)))));
  const std::optional<std::string> current = VANTREL_TRY(detail::read_if_exists(file));
  if (!current) return RestorePlan::remove();

  // The file holds what we wrote, or already its original again (a restore
  // stopped between writing the file and deleting the journal): the
  // original goes back exactly as stored.
  if (*current == journal.applied || (journal.original && *current == *journal.original)) {
    if (!journal.original) return RestorePlan::remove();
    const bj::value original = VANTREL_TRY(parse(file, *journal.original));
    if (references_port(original, port)) {
      return fail(
          "Original backup still points to this gateway; restore the original endpoint manually "
          "before stopping");
    }
    return RestorePlan::write(*journal.original);
  }

  // Edited since we wrote it: keep the user's edits, drop ours.
  Version original;
  if (journal.original) original = VANTREL_TRY(parse(file, *journal.original));
  const bj::value applied = VANTREL_TRY(parse(file, journal.applied));
  const bj::value current_value = VANTREL_TRY(parse(file, *current));
  Version result = revert_model_configuration(original, applied, current_value,
                                              journal_model_ids(file, journal));
  // Nothing of the user's is left beside our edits: the file holds an
  // earlier text of ours (a reconnect killed between its journal and its
  // write leaves that), and the original goes back exactly as stored.
  if (journal.original && result == original && !references_port(*original, port)) {
    return RestorePlan::write(*journal.original);
  }
  if (!result) result = bj::object();
  if (references_port(*result, port)) {
    return failf(
        "{} still points to this gateway after a conflicting edit; restore its endpoint before "
        "stopping",
        file.string());
  }
  return RestorePlan::write(VANTREL_TRY(serialize(file, *result, *current)));
}

Result<bool> restore(const std::filesystem::path& file, std::uint16_t port) {
  const RestorePlan plan = VANTREL_TRY(prepare(file, port));
  switch (plan.kind) {
    case RestorePlan::Kind::Skip:
      return false;
    case RestorePlan::Kind::Remove:
      VANTREL_TRY_VOID(detail::remove_if_exists(file));
      break;
    case RestorePlan::Kind::Write:
      VANTREL_TRY_VOID(atomic(file, plan.text));
      break;
  }
  // A journal already gone leaves the file restored all the same.
  VANTREL_TRY_VOID(with_context(detail::remove_if_exists(journal_path(file)),
                                "Remove restored ownership record"));
  return true;
}

}  // namespace vantrel::ownership
