#pragma once

#include <QString>

#include <string>
#include <string_view>

// Bytes cross into Qt as Latin-1 so every byte round-trips unchanged; a typed
// character outside Latin-1 becomes "?".
inline QString fromBytes(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

inline std::string toBytes(const QString& text) {
    return text.toLatin1().toStdString();
}
