// Where the executable's built-in data lives in Qt's resource system.
//
// Every blob that the host system would keep as a named or numbered data resource of the
// executable sits under ":/rcdata/": the image pack under its number (":/rcdata/1"), each font
// under its name. Named resources are stored upper-case and looked up by upper-casing the name,
// so names compare without regard to case, as the executable's resources always did.
#pragma once

#include <QString>

namespace korvalen {

inline QString rcdataPath(const QString& resourceName) {
    return QStringLiteral(":/rcdata/") + resourceName.toUpper();
}

}  // namespace korvalen
