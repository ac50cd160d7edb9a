// Records the stack at every C++ throw on the throwing thread, so that a
// failure caught far away (the launcher catching what the business module
// threw) can still report where it arose. The executable exports this
// definition, which takes precedence over the C++ runtime's for every loaded
// module; it records, then hands over to the runtime's own.
//
// This file must not include <cxxabi.h>: its declaration of __cxa_throw
// differs in attributes from the one we define.
#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

#include "launcher/throw_trace_store.h"

#ifndef LIVE_NO_THROW_TRACE

namespace {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
}

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  auto& store = live::detail::throw_trace_store();
  store.count = ::backtrace(store.frames, live::detail::ThrowTraceStore::MAX_FRAMES);
  static const CxaThrow real = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  __builtin_unreachable();
}

#endif
