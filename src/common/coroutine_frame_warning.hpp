#pragma once
// A false positive of GCC 12 about Asio's coroutine frames, switched off
// around the coroutines it names and nowhere else.
//
// An Asio coroutine's frame comes from awaitable_frame_base's own operator
// new (std::aligned_alloc, through the thread's recycling cache) and goes
// back through its own operator delete (std::free, through the same cache):
// a matching pair. When GCC 12 inlines a coroutine's ramp, which releases
// the frame should starting the coroutine throw, into its caller, it sees
// the inlined std::aligned_alloc beside the class's operator delete and
// reports -Wmismatched-new-delete (GCC bug 109224). No change of ours
// avoids it, and which coroutines it names changes with the optimisation
// level, so each one it names is wrapped on its own:
//
//   VANTREL_ASIO_FRAME_WARNING_OFF
//   asio::awaitable<T> run(...) { ... }
//   VANTREL_ASIO_FRAME_WARNING_ON

#if defined(__GNUC__) && !defined(__clang__)
#define VANTREL_ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define VANTREL_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define VANTREL_ASIO_FRAME_WARNING_OFF
#define VANTREL_ASIO_FRAME_WARNING_ON
#endif
