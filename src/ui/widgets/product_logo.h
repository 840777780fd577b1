#pragma once

class QLabel;
class QWidget;

// The product logo (our own horizontal white artwork), `height` logical pixels high and
// drawn sharp for the screen's density.
QLabel* productLogo(int height, QWidget* parent = nullptr);
