#pragma once
// Dialog units to pixels, the way the Windows dialog manager converts a template: horizontal
// units are a quarter of the font's average character width, vertical ones an eighth of its
// height.

#include <QFont>
#include <QRect>

namespace quarvel {

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  DialogUnits(int averageCharWidth, int charHeight)
      : averageCharWidth_(averageCharWidth), charHeight_(charHeight) {}

  int ToPixelsX(int units) const;
  int ToPixelsY(int units) const;
  QRect ToPixels(int x, int y, int width, int height) const;

  int averageCharWidth() const { return averageCharWidth_; }
  int charHeight() const { return charHeight_; }

 private:
  int averageCharWidth_;
  int charHeight_;
};

}  // namespace quarvel
