// Program paths in the windows: a path is bytes, and it is carried as those
// bytes from the service to the window and back, never through text. What is
// shown is the path read as UTF-8, every byte that is not part of valid UTF-8
// written as \xHH.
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

// The path as shown: valid UTF-8 as its characters, any other byte as \xHH.
inline QString ShowPath(const std::string& path) {
    QString out;
    out.reserve(static_cast<qsizetype>(path.size()));
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t run = i;
        while (run < path.size()) {
            const std::size_t n = Utf8Sequence(path, run);
            if (n == 0) break;
            run += n;
        }
        if (run > i) out += QString::fromUtf8(path.data() + i, static_cast<qsizetype>(run - i));
        if (run >= path.size()) break;
        static constexpr char kHex[] = "0123456789ABCDEF";
        const auto c = static_cast<unsigned char>(path[run]);
        out += QLatin1String("\\x");
        out += QLatin1Char(kHex[c >> 4]);
        out += QLatin1Char(kHex[c & 15]);
        i = run + 1;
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
