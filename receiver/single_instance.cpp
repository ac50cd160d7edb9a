#include "receiver/single_instance.h"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <unistd.h>

#include "launcher/config_tree.h"
#include "launcher/logging.h"

namespace receiver {

QString instance_name(const std::filesystem::path& config_path) {
  std::error_code ignored;
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(config_path), ignored);
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(absolute.string()), QCryptographicHash::Sha256).toHex().left(16);
  return QString("live-receiver-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

SingleInstance::SingleInstance(QString name) : name_(std::move(name)) {
  // Only this user may hand us a command line.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] { accept(); });
}

SingleInstance::~SingleInstance() { server_.close(); }

bool SingleInstance::hand_over(const std::vector<std::string>& arguments, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(timeout_ms)) return false;
  live::Json list = arguments;
  socket.write(QByteArray::fromStdString(list.dump() + "\n"));
  if (!socket.waitForBytesWritten(timeout_ms)) return false;
  // The running instance confirms, so a start never exits on a dying instance.
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(timeout_ms)) return false;
  }
  return socket.readLine().trimmed() == "ok";
}

bool SingleInstance::listen() {
  if (server_.listen(name_)) return true;
  // A socket file left by an instance that crashed: nobody answered on it
  // (hand_over ran first), so it is stale.
  QLocalServer::removeServer(name_);
  return server_.listen(name_);
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (socket->bytesAvailable() > MAX_HANDOVER_BYTES && !socket->canReadLine()) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const QByteArray line = socket->readLine(MAX_HANDOVER_BYTES);
      std::vector<std::string> arguments;
      try {
        auto parsed = live::Json::parse(line.toStdString());
        for (const auto& item : parsed) {
          if (item.is_string()) arguments.push_back(item.get<std::string>());
        }
      } catch (const std::exception& e) {
        live::log_channel(live::HOST_CHANNEL)->warn("ignored a malformed hand-over from a second start: {}", e.what());
        socket->abort();
        return;
      }
      socket->write("ok\n");
      socket->flush();
      if (on_arguments) on_arguments(std::move(arguments));
    });
  }
}

}  // namespace receiver
