// The Domain page without its widgets: the server's host name, which is
// also the primary domain.  A first name creates the domain with its
// mailbox directory and its "root" and "postmaster" accounts, a new name
// renames it, an empty one clears the identity.  The name is the
// operator's and is checked, and looked up, before anything is written.
#pragma once

#include <string>

#include "console/ConsoleCore.h"

namespace tarvex {

class IdentityPageLogic : public DomainListener {
  public:
    explicit IdentityPageLogic(ConsoleCore& core);
    ~IdentityPageLogic() override;

    // The page's value is the cached host name; asks the stop-servers
    // question.
    void Initialise();

    // The page's edit text; the widget mirrors it.
    const std::string& Text() const { return text_; }
    void SetText(const std::string& text) { text_ = text; }
    const std::string& SavedValue() const { return saved_; }

    // Becoming the active page: the edit shows the value again when it
    // differs.
    void Activate();
    // Takes the field over (leaving the page, or Apply): checks the name and
    // creates, renames or clears the primary domain.  False keeps the sheet
    // on the page with the focus on the edit.
    bool Save() { return Save(core_.Resolve()); }
    // The same with another way to run the lookup (off a UI thread).
    bool Save(const Resolver& resolve);
    // After a successful Save on Apply.
    void Apply();

    void HostNameChanged(const std::string& name) override;

  private:
    bool SaveNewName(const std::string& name, const Resolver& resolve);
    bool SaveEmptyName();

    ConsoleCore& core_;
    std::string text_;
    std::string value_;
    std::string saved_;
};

}  // namespace tarvex
