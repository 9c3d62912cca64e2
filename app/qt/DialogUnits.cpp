#include "app/qt/DialogUnits.h"

#include <QFontMetrics>

namespace quarvel {
namespace {

// Windows measures the 52 letters of both cases and halves their mean, rounding.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetLength = 52;

// units * base / divisor, rounded half away from zero as MulDiv does (units are never negative
// in a template).
int Scale(int units, int base, int divisor) { return (units * base * 2 + divisor) / (2 * divisor); }

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int alphabetWidth = metrics.horizontalAdvance(QString::fromLatin1(kAlphabet));
  averageCharWidth_ = (alphabetWidth / (kAlphabetLength / 2) + 1) / 2;
  charHeight_ = metrics.height();
}

int DialogUnits::ToPixelsX(int units) const { return Scale(units, averageCharWidth_, 4); }
int DialogUnits::ToPixelsY(int units) const { return Scale(units, charHeight_, 8); }

QRect DialogUnits::ToPixels(int x, int y, int width, int height) const {
  return QRect(ToPixelsX(x), ToPixelsY(y), ToPixelsX(width), ToPixelsY(height));
}

}  // namespace quarvel
