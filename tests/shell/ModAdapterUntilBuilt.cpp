// Linked into the widget tests only while the model has no ModAdapter implementation: the window
// calls a few of its operations, and these tests build no mod rows. Removed by the build as soon
// as app/model/ModAdapter.cpp exists.
#include "model/ModAdapter.h"

ModAdapter::~ModAdapter() = default;
QString ModAdapter::status() const { return {}; }
bool ModAdapter::optional() const { return m_optional; }
bool ModAdapter::ticked() const { return false; }
void ModAdapter::checkboxClicked() {}
void ModAdapter::check() {}
QString ModAdapter::progressText() { return {}; }
bool ModAdapter::isActive() const { return false; }
void ModAdapter::processCompletion() {}
void ModAdapter::setTicked(bool) {}
QString ModAdapter::path() const { return {}; }
void ModAdapter::forceCheck() {}
QString ModAdapter::key() const { return m_key; }
