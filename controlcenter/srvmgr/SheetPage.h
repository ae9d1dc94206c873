// The contract of a property-sheet page: load from the store, validate, save (saying
// whether it could), discard.
#pragma once

#include <QWidget>

namespace cc {

class VSheetPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // False when the page could not read its settings (it has said why).
    virtual bool Load() = 0;
    // False when a value typed cannot be saved (it has said which).
    virtual bool Validate() { return true; }
    // False when a setting was not written (it has said which; the fields stay as typed).
    virtual bool Save() = 0;
    // Forgets the edits: the next Load reads the store again.
    virtual void Discard() {}
    virtual int HelpContext() const = 0;

Q_SIGNALS:
    void modified();
};

}  // namespace cc
