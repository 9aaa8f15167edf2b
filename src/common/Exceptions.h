#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <utility>

// Base of the program's errors; Message() is the text the error box shows.
class Exception : public std::exception {
  public:
    explicit Exception(QString message) : FMessage(std::move(message)), FUtf8(FMessage.toUtf8()) {}
    const QString& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FUtf8.constData(); }

  private:
    QString FMessage;
    QByteArray FUtf8;
};

class ESocketException : public Exception {
  public:
    using Exception::Exception;
};

class EIniFileException : public Exception {
  public:
    using Exception::Exception;
};
