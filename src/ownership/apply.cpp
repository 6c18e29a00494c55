// All-or-nothing writing of an agent's files with their journals.

#include <boost/json.hpp>

#include "ownership/atomic.hpp"
#include "ownership/codec.hpp"
#include "ownership/file_io.hpp"
#include "ownership/gateway_refs.hpp"
#include "ownership/journal.hpp"

namespace vantrel::ownership {

namespace {

// One path as it was before the write: its bytes, or none when absent.
struct Saved {
  std::filesystem::path path;
  std::optional<std::string> bytes;
};

// Puts every saved path back; the first failure stops and is returned.
Result<void> roll_back(const std::vector<Saved>& snapshot) {
  for (const Saved& saved : snapshot) {
    if (saved.bytes) {
      VANTREL_TRY_VOID(atomic(saved.path, *saved.bytes));
    } else {
      VANTREL_TRY_VOID(detail::remove_if_exists(saved.path));
    }
  }
  return {};
}

}  // namespace

Result<void> apply(const std::vector<std::filesystem::path>& files, std::uint16_t port,
                   const std::vector<std::optional<std::string>>& originals,
                   const std::vector<std::string>& applied) {
  if (originals.size() != files.size() || applied.size() != files.size()) {
    return fail("Ownership apply needs one original and one applied text per file");
  }
  std::vector<std::string> model_ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const boost::json::value value = VANTREL_TRY(parse(files[i], applied[i]));
    for (std::string& id : catalog_ids(value)) model_ids.push_back(std::move(id));
  }

  std::vector<Saved> snapshot;
  snapshot.reserve(files.size() * 2);
  for (const auto& file : files) {
    snapshot.push_back({file, VANTREL_TRY(detail::read_if_exists(file))});
    const auto journal = journal_path(file);
    snapshot.push_back({journal, VANTREL_TRY(detail::read_if_exists(journal))});
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    auto written = record_with_models(files[i], port, originals[i], applied[i], model_ids);
    if (written) written = atomic(files[i], applied[i]);
    if (!written) {
      VANTREL_TRY_VOID(roll_back(snapshot));
      return written;
    }
  }
  return {};
}

}  // namespace vantrel::ownership
