/*
 * A running single-shot timer marks the current frame: changes during it set a flag, and its end
 * shows them and starts another frame or lets the pace fall idle.
 */
#include "main/framepace.hpp"

#include <utility>

FramePace::FramePace(std::function<bool()> show, QObject* parent, int intervalMs)
    : QObject(parent), show_(std::move(show)) {
    frame_.setSingleShot(true);
    frame_.setInterval(intervalMs);
    connect(&frame_, &QTimer::timeout, this, &FramePace::frameEnded);
}

void FramePace::changed() {
    if (frame_.isActive()) {
        held_ = true;
        return;
    }
    held_ = show_();
    frame_.start();
}

void FramePace::showNow() {
    held_ = show_();
}

void FramePace::frameEnded() {
    if (!held_) return;
    held_ = show_();
    frame_.start();
}
