#include "RoadView.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kva::sim {

namespace {

struct TColour {
  uint8_t Y, Cb, Cr;
};

// Limited-range BT.601.
constexpr TColour Sky{169, 156, 101}, Hills{120, 122, 120}, GrassLight{108, 105, 98}, GrassDark{94, 108, 102},
    Road{86, 130, 126}, Paint{225, 128, 128}, Neutral{16, 128, 128};

constexpr double CameraHeight = 0.2;   // metres above the road
constexpr double FarthestSeen = 60.0;  // metres; beyond, the grass fades into one colour
constexpr double LineWidth = 0.04, DashLength = 0.5, DashPeriod = 1.0, StripeLength = 1.5;  // metres

class TPainter {
public:
  explicit TPainter(TI420Picture& APicture) : FPicture(APicture) {}
  // Paints the columns [ALeft, ARight) of row ARow (clipped to the picture).
  void Fill(int ARow, double ALeft, double ARight, TColour AColour) {
    const int Left = std::clamp(static_cast<int>(std::lround(ALeft)), 0, FPicture.Width());
    const int Right = std::clamp(static_cast<int>(std::lround(ARight)), 0, FPicture.Width());
    if (Right <= Left) return;
    std::memset(FPicture.Luma() + static_cast<size_t>(ARow) * FPicture.Width() + Left, AColour.Y, Right - Left);
    if (ARow % 2) return;  // a chroma row covers two picture rows: the even one paints it
    const size_t Offset = static_cast<size_t>(ARow / 2) * (FPicture.Width() / 2) + Left / 2;
    const int Count = (Right + 1) / 2 - Left / 2;
    std::memset(FPicture.Cb() + Offset, AColour.Cb, Count);
    std::memset(FPicture.Cr() + Offset, AColour.Cr, Count);
  }

private:
  TI420Picture& FPicture;
};

}  // namespace

TI420Picture::TI420Picture(int AWidth, int AHeight)
    : FWidth(std::max(2, AWidth & ~1)), FHeight(std::max(2, AHeight & ~1)),
      FBytes(static_cast<size_t>(FWidth) * FHeight * 3 / 2) {}

void DrawRoadView(TI420Picture& APicture, const TCarPose& APose, TPictureCode ACode, bool ACodeAtBottom) {
  const int Width = APicture.Width(), Height = APicture.Height();
  const double Focal = Width * 0.6;  // pixels
  const double CentreX = Width / 2.0;
  const int CodeRows = std::min(Height, PictureCodeHeight(Height) + (PictureCodeHeight(Height) & 1));
  const int Horizon = std::max(CodeRows, static_cast<int>(Height * 0.42));
  TPainter Painter(APicture);

  for (int Row = 0; Row < CodeRows; ++Row) Painter.Fill(Row, 0, Width, Neutral);
  DrawPictureCode(APicture.Luma(), Width, Width, Height, ACode);

  // The sky, with hills whose outline slides sideways as the car turns.
  const double Turned = APose.Heading * Focal;
  for (int Row = CodeRows; Row < Horizon; ++Row) Painter.Fill(Row, 0, Width, Sky);
  const int HillRows = std::max(1, Height / 12);
  for (int Column = 0; Column < Width; ++Column) {
    const double X = Column + Turned;
    const double Top = HillRows * (0.55 + 0.3 * std::sin(X / (Width / 7.0)) + 0.15 * std::sin(X / (Width / 19.0)));
    for (int Row = std::max(CodeRows, Horizon - static_cast<int>(Top)); Row < Horizon; ++Row) {
      APicture.Luma()[static_cast<size_t>(Row) * Width + Column] = Hills.Y;
    }
  }

  // The ground, from the bottom row (nearest) up: the road's centre line is followed outwards
  // by integrating its bend, starting from the car's offset and heading.
  double Lateral = 0, Slope = -std::tan(APose.Heading), Previous = -1;
  for (int Row = Height - 1; Row >= Horizon; --Row) {
    const double Ahead = CameraHeight * Focal / (Row - Horizon + 0.5);
    if (Ahead > FarthestSeen) {
      Painter.Fill(Row, 0, Width, GrassDark);
      continue;
    }
    if (Previous < 0) {
      Lateral = -APose.Offset + Slope * Ahead;
    } else {
      const double Step = Ahead - Previous;
      Slope += TRoad::Curvature(APose.Distance + Ahead) * Step;
      Lateral += Slope * Step;
    }
    Previous = Ahead;
    const double Along = APose.Distance + Ahead;
    const double Scale = Focal / Ahead;  // pixels per metre at this distance
    const double Centre = CentreX + Lateral * Scale;
    const double Half = TRoad::HalfWidth * Scale, Line = LineWidth * Scale;
    const bool Light = std::fmod(Along, 2 * StripeLength) < StripeLength;
    const bool Dash = std::fmod(Along, DashPeriod) < DashLength;
    Painter.Fill(Row, 0, Width, Light ? GrassLight : GrassDark);
    Painter.Fill(Row, Centre - Half, Centre + Half, Road);
    Painter.Fill(Row, Centre - Half, Centre - Half + Line, Paint);
    Painter.Fill(Row, Centre + Half - Line, Centre + Half, Paint);
    if (Dash) Painter.Fill(Row, Centre - Line / 2, Centre + Line / 2, Paint);
  }
  if (!ACodeAtBottom) return;
  for (int Row = Height - CodeRows; Row < Height; ++Row) Painter.Fill(Row, 0, Width, Neutral);
  DrawPictureCode(APicture.Luma(), Width, Width, Height, ACode, TCodePlace::Bottom);
}

}  // namespace kva::sim
