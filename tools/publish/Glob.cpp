/*
 * Turns a shell-like pattern into one anchored regular expression at construction, then tests
 * paths against it. The pattern is cut at "/" first and each segment is translated on its own, so
 * a bracket class cannot reach across a folder boundary: "[a/b]" is rejected as unclosed. What the
 * translation lets through but the regex engine refuses is caught in the constructor.
 */
#include "Glob.h"

#include <QStringList>

namespace korvalen {

namespace {

// Translates one "[...]" starting at pattern[i]; returns the index after the closing "]".
qsizetype translateClass(const QString& pattern, qsizetype i, QString& out) {
    qsizetype j = i + 1;
    bool negated = false;
    if (j < pattern.size() && (pattern[j] == u'!' || pattern[j] == u'^')) {
        negated = true;
        ++j;
    }
    QString body;
    // A "]" right after the opening (or after the negation) is a member, as in the shell.
    bool first = true;
    for (; j < pattern.size(); ++j) {
        const QChar c = pattern[j];
        if (c == u']' && !first) {
            break;
        }
        first = false;
        // Escaped so that they stand for themselves inside the class; "-" is left alone, which
        // keeps ranges such as "a-z" working.
        if (c == u'\\' || c == u'^' || c == u'[' || c == u']') {
            body += u'\\';
        }
        body += c;
    }
    if (j >= pattern.size()) {
        throw GlobError("unclosed \"[\" in the pattern \"" + pattern.toStdString() + "\"");
    }
    // A range can take in "/" without naming it, as "[.-0]" does, so the plain form needs the
    // lookahead; the negated form puts "/" among the excluded characters.
    out += negated ? QStringLiteral("[^/") + body + u']'
                   : QStringLiteral("(?:(?!/)[") + body + QStringLiteral("])");
    return j + 1;
}

}  // namespace

QString Glob::toRegularExpression(const QString& pattern) {
    if (pattern.isEmpty()) {
        throw GlobError("an empty pattern matches nothing");
    }
    const QStringList segments = pattern.split(u'/');
    QString out;
    for (qsizetype s = 0; s < segments.size(); ++s) {
        const QString& segment = segments[s];
        const bool last = s + 1 == segments.size();
        if (segment == u"**") {
            // Zero or more whole folders; at the end, also everything below.
            out += last ? QStringLiteral(".*") : QStringLiteral("(?:[^/]*/)*");
            continue;
        }
        for (qsizetype i = 0; i < segment.size();) {
            const QChar c = segment[i];
            if (c == u'*') {
                out += QStringLiteral("[^/]*");
                ++i;
            } else if (c == u'?') {
                out += QStringLiteral("[^/]");
                ++i;
            } else if (c == u'[') {
                i = translateClass(segment, i, out);
            } else {
                out += QRegularExpression::escape(QString(c));
                ++i;
            }
        }
        if (!last) {
            out += u'/';
        }
    }
    return QRegularExpression::anchoredPattern(out);
}

Glob::Glob(const QString& pattern)
    : pattern_(pattern),
      expression_(toRegularExpression(pattern), QRegularExpression::DotMatchesEverythingOption) {
    // A reversed range such as "[z-a]" passes the translation and fails here.
    if (!expression_.isValid()) {
        throw GlobError("the pattern \"" + pattern.toStdString() +
                        "\" cannot be used: " + expression_.errorString().toStdString());
    }
}

bool Glob::matches(const QString& relativePath) const {
    return expression_.match(relativePath).hasMatch();
}

}  // namespace korvalen
