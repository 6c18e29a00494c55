#pragma once
// Giving the memory that requests freed back to the system.
//
// Each thread's allocator arena keeps what its requests freed (bodies,
// upstream buffers, the state of failed transfers) for reuse; after a
// request of tens of megabytes, or over many requests, the arenas would each
// hold on to their own high-water mark for good. A trim walks every arena
// under its lock and the pages it gives back are faulted in again by the
// next requests, so it runs a moment after a large request, rarely under
// load, and once after a backlog of request-log rows.
//
// What a trim gives back: the free pages inside every arena, and the free
// memory at the top of each worker's arena and of the trimming thread's.
// (The allocator returns the top of a thread's arena only from a free on
// that arena that joins its top, and only above the trim threshold, which
// the process keeps high while requests run: each worker frees a block at
// its top while the threshold is low for a moment.)

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantrel::proxy {

// The allocator's settings for the process, before any thread starts: freed
// memory is kept for reuse, buffers of several megabytes are mapped of their
// own.
void keep_freed_memory();

// The request-log writer's backlog after which, once written, freed memory
// is given back: after a burst the requests stop, and with them the periodic
// trim, while the rows that waited are freed only now.
inline constexpr std::size_t kTrimAfterRows = 4096;

// Gives freed memory back on the blocking pool a moment from now (what a
// large request's upstream transfer held is released by the outbound
// client's thread meanwhile), once for all the callers of that moment.
void trim_memory_soon();

// After a request's answer: trims soon after a body of at least
// kTrimAfterBodyBytes, and otherwise every so many requests (counted in
// `answered`), at most once per interval.
void trim_after_request(std::size_t body_bytes, std::atomic<std::uint64_t>& answered);

}  // namespace vantrel::proxy
