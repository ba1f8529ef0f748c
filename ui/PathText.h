// Program paths in the windows: a path is bytes, and it is carried as those
// bytes from the service to the window and back, never through text. What is
// shown is the path read as UTF-8, every byte that is not part of valid UTF-8
// written as \xHH, and every control or direction character escaped, so
// that no file name can make a window show another program's name. The same
// is used for every other text from outside (questions, names, log lines).
#pragma once

#include <QByteArray>
#include <QString>
#include <QTreeWidgetItem>
#include <QVariant>
#include <string>

namespace ov::ui {

// The length of the valid UTF-8 sequence at s[i], 0 when the byte there
// starts none.
inline std::size_t Utf8Sequence(const std::string& s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// The code point of the valid UTF-8 sequence of `n` bytes at s[i].
inline char32_t CodePoint(const std::string& s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (n == 1) return b(0);
    char32_t c = b(0) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
    return c;
}

// Characters that are never shown as themselves: control characters (C0,
// DEL, C1), the line and paragraph separators, and the marks, embeddings,
// overrides and isolates that change the direction of the text around them.
// Any of them in a user's file name could make a window name another program.
inline bool MustEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Any text from outside as shown: valid UTF-8 as its characters; any byte
// that is not part of valid UTF-8 as \xHH; tab, line feed and carriage return
// as \t, \n, \r; other C0 controls and DEL as \xHH; the other characters
// that are never shown as themselves (above) as \uHHHH.
inline QString ShowPath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(static_cast<qsizetype>(path.size()));
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t run = i;
        std::size_t n = 0;
        while (run < path.size()) {
            n = Utf8Sequence(path, run);
            if (n == 0 || MustEscape(CodePoint(path, run, n))) break;
            run += n;
        }
        if (run > i) out += QString::fromUtf8(path.data() + i, static_cast<qsizetype>(run - i));
        if (run >= path.size()) break;
        if (n == 0) {
            const auto c = static_cast<unsigned char>(path[run]);
            out += QLatin1String("\\x");
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 15]);
            i = run + 1;
            continue;
        }
        const char32_t c = CodePoint(path, run, n);
        if (c == '\t') {
            out += QLatin1String("\\t");
        } else if (c == '\n') {
            out += QLatin1String("\\n");
        } else if (c == '\r') {
            out += QLatin1String("\\r");
        } else if (c < 0x20 || c == 0x7F) {
            out += QLatin1String("\\x");
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 15]);
        } else {
            out += QLatin1String("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out += QLatin1Char(kHex[(c >> shift) & 15]);
        }
        i = run + n;
    }
    return out;
}

// The item data role that holds a row's path as its bytes.
inline constexpr int kRolePathBytes = Qt::UserRole + 64;

inline void SetRowPath(QTreeWidgetItem* row, int column, const std::string& path) {
    row->setText(column, ShowPath(path));
    row->setData(column, kRolePathBytes,
                 QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

inline std::string RowPath(const QTreeWidgetItem* row, int column) {
    const QByteArray bytes = row->data(column, kRolePathBytes).toByteArray();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace ov::ui
