#include "launcher/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "launcher/throw_trace_store.h"

namespace live {

namespace detail {
ThrowTraceStore& throw_trace_store() {
  thread_local ThrowTraceStore store;
  return store;
}
}  // namespace detail

std::vector<void*> last_throw_frames() {
  auto& store = detail::throw_trace_store();
  return std::vector<void*>(store.frames, store.frames + store.count);
}

std::vector<void*> current_frames() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  return std::vector<void*>(frames, frames + n);
}

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? out.get() : name;
}

}  // namespace

std::string format_frames(const std::vector<void*>& frames) {
  std::ostringstream out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Dl_info info{};
    out << "  #" << i << ' ';
    if (::dladdr(frames[i], &info) && info.dli_fname) {
      if (info.dli_sname) out << demangle(info.dli_sname) << ' ';
      auto offset = reinterpret_cast<const char*>(frames[i]) - reinterpret_cast<const char*>(info.dli_fbase);
      char buf[32];
      std::snprintf(buf, sizeof buf, "+0x%tx", offset);
      out << '(' << info.dli_fname << buf << ')';
    } else {
      out << frames[i];
    }
    out << '\n';
  }
  return out.str();
}

std::string exception_type_name(const std::exception_ptr& failure) {
  if (!failure) return "unknown";
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : "unknown";
  }
}

std::string exception_message(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown failure";
  }
}

std::string format_failure_trace(const std::exception_ptr& failure) {
  // Taken first; std::rethrow_exception below does not pass through
  // __cxa_throw, so it leaves the record alone anyway.
  auto frames = last_throw_frames();
  std::ostringstream out;
  out << "Traceback (the failure was thrown here, innermost first):\n";
  if (frames.empty()) {
    out << "  (throw site unknown; stack of the handler follows)\n";
    frames = current_frames();
  }
  out << format_frames(frames);
  out << exception_type_name(failure) << ": " << exception_message(failure) << '\n';
  return out.str();
}

}  // namespace live
