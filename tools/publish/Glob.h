// A shell-like pattern matched against a path relative to the published folder, with "/" between
// folders and case-sensitive:
//   *      any run of characters except "/"
//   ?      one character except "/"
//   [abc]  one of the characters; ranges such as [a-z]; [!abc] or [^abc] negates; never "/"
//   **     as a whole segment: any number of folders, none included ("**/*.dll", "data/**")
// A pattern always matches the whole path, so "*.exe" names files at the top only.
//
// Thread contract: a Glob is immutable after construction and may be shared between threads.
#pragma once

#include <QRegularExpression>
#include <QString>

#include <stdexcept>

namespace korvalen {

class GlobError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Glob {
public:
    // Throws GlobError for an empty pattern or an unclosed "[".
    explicit Glob(const QString& pattern);

    const QString& pattern() const { return pattern_; }
    bool matches(const QString& relativePath) const;

    // The regular expression the pattern stands for, anchored at both ends.
    static QString toRegularExpression(const QString& pattern);

private:
    QString pattern_;
    QRegularExpression expression_;
};

}  // namespace korvalen
