#pragma once
// One running instance per configuration: a second start hands its command
// line to the first over a local socket (owner-only) and exits.
//
// Thread: the UI thread (Qt's local sockets live on it).
#include <QLocalServer>
#include <QObject>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace receiver {

// Same configuration file, same instance: the name folds in the user and the
// file's absolute path, so a detector and an anchor with their own files run
// side by side.
QString instance_name(const std::filesystem::path& config_path);

class SingleInstance : public QObject {
 public:
  explicit SingleInstance(QString name);
  ~SingleInstance() override;

  // Sends `arguments` to a running instance. True when one took them.
  bool hand_over(const std::vector<std::string>& arguments, int timeout_ms = 3000);
  // Becomes the running instance; later starts reach `on_arguments`.
  bool listen();

  std::function<void(std::vector<std::string>)> on_arguments;

 private:
  void accept();

  QString name_;
  QLocalServer server_;
};

// Command lines longer than this are not read (a local client cannot make
// us buffer without end).
inline constexpr qint64 MAX_HANDOVER_BYTES = 1 << 20;

}  // namespace receiver
