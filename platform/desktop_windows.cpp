// Desktop facilities on Windows: ShellExecute, the registered browser,
// SearchPath, the (case-insensitive) environment and CreateProcess.
// Compiled only on Windows.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/desktop.h"

namespace live::platform {
namespace {

std::wstring widen(const std::string& text) {
  // The conversion call fails on a length of zero, so empty text returns before it.
  if (text.empty()) return {};
  // This call only measures. With an explicit length no terminator is counted, so n is exactly the
  // size of the result.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Quotes one argument for CommandLineToArgvW-style parsing.
std::wstring quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  out.append(backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

// Holds no state, so the one shared instance needs no lock.
class WindowsDesktop final : public Desktop {
 public:
  bool is_windows() const override { return true; }

  void shell_open(const std::string& url) override {
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // The returned handle is really a status number: above 32 means success.
    if (rc <= 32) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "ShellExecute");
  }

  bool open_in_browser(const std::string& url, bool new_window) override {
    // The registered http handler is the default browser; it decides about windows.
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Failure comes back as false here, where shell_open throws.
    return rc > 32;
  }

  std::optional<std::string> find_program(const std::string& name) const override {
    wchar_t buf[MAX_PATH];
    // The null extension means none is appended: "firefox" does not match firefox.exe, so callers
    // pass the full file name.
    DWORD n = SearchPathW(nullptr, widen(name).c_str(), nullptr, MAX_PATH, buf, nullptr);
    // Zero means not found. When the buffer is too small the result is the size needed, so a path
    // that does not fit also counts as not found.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return narrow(std::wstring(buf, n));
  }

  std::optional<std::string> environment(const std::string& name) const override {
    std::wstring wname = widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);  // case-insensitive
    // A variable set to nothing still measures 1 for its terminator, so it yields an empty string
    // and only a zero size yields nullopt.
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // The measured size includes the terminator, the copied length does not: "abc" measures 4,
    // then returns 3, and the resize drops the extra null.
    value.resize(n);
    return narrow(value);
  }

  bool exists(const std::string& path) const override {
    std::error_code ec;
    // The error_code overload keeps a failed query from throwing; it reads as false.
    return std::filesystem::exists(std::filesystem::path(widen(path)), ec);
  }

  std::string join_path(const std::vector<std::string>& parts) const override {
    std::filesystem::path p;
    // Widening first keeps UTF-8 names out of the ANSI code page. An absolute part replaces what
    // was joined before it.
    for (const auto& part : parts) p /= widen(part);
    return narrow(p.wstring());
  }

  void start_detached(const std::string& program, const std::vector<std::string>& args) override {
    // The program's name leads the command line because the child takes the first word as argv[0].
    std::wstring command = quote(widen(program));
    for (const auto& a : args) command += L" " + quote(widen(a));
    // The null device must be inheritable, and CreateProcessW told to inherit, for the child to
    // write to it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = null_device;
    si.hStdError = null_device;
    PROCESS_INFORMATION pi{};
    // Naming the program separately turns off the PATH search, so `program` should be a path. The
    // command line is passed as a mutable buffer because CreateProcessW may write into it.
    BOOL ok = CreateProcessW(widen(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
    // Saved at once, since CloseHandle may overwrite the last error.
    DWORD err = GetLastError();
    if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "CreateProcess");
    // Closing these handles does not end the child; it only gives up our hold on it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() {
  // Built on the first call, once even when threads race, and shared by later callers.
  static auto desktop = std::make_shared<WindowsDesktop>();
  return desktop;
}

}  // namespace live::platform
