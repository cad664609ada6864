#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// Shows a change at the display's pace: at once when the last one is a frame or more
// behind, else once when that frame ends, however many changes came meanwhile. So a
// burst of replies costs one layout and one paint a frame, not one each. `show` says
// whether it left part of the change for the next frame. A slower pace may be given
// for what is read rather than watched.
class FramePace : public QObject {
  public:
    static constexpr int kFrameMs = 16;

    FramePace(std::function<bool()> show, QObject* parent, int intervalMs = kFrameMs);

    void changed();
    // Shown at once, as an end of something should be; a change held until now goes too.
    void showNow();
    bool holding() const { return held_; }

  private:
    void frameEnded();

    std::function<bool()> show_;
    QTimer frame_;
    bool held_ = false;
};
