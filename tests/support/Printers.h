// Readable failures for Qt's types: gtest finds these by argument-dependent lookup.
#pragma once

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
