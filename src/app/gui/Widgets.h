#pragma once
// Small pieces the forms share: text between the locale's bytes and Qt's
// strings, and the raised panels both windows are built from.
#include <string>

#include <QFrame>
#include <QString>

namespace tabwell {

/// Bytes in the locale's character set as a Qt string.
inline QString Decode(const std::string& bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

/// A Qt string as bytes in the locale's character set.
inline std::string Encode(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

/// A raised panel with a one-pixel edge; what it holds sits inside the edge.
inline QFrame* MakePanel(QWidget* parent, const char* name) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    return panel;
}

} // namespace tabwell
