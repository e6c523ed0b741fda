// Report texts of the exception classes.
#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "core/MxExceptions.h"
#include "core/tests/TestModules.h"

namespace {

using tarvex::test::PlainModule;

// Pins the exact report wording and the numeric codes of the exception classes. The report test
// builds exceptions without throwing them and compares their texts, while the code test throws
// each one and catches it as MxExceptions. NamedEvent supplies what a report prints about an
// event: the name handed to the base class and the id from GetEventId, joined as in
// MxEvent_StoreMessage(4). PlainModule supplies the class name in the same way, from its
// constructor text.
class NamedEvent : public MxNotifyEvent {
  public:
    NamedEvent(std::string name, int id) : MxNotifyEvent(std::move(name)), id_(id) {}
    int GetEventId() const override { return id_; }

  private:
    int id_;
};

TEST(MxExceptions, ReportTexts) {
    PlainModule mailStore("MailStoreInterface", 6);
    NamedEvent storeMessage("MxEvent_StoreMessage", 4);
    struct Case {
        std::string report;
        std::string expected;
    } cases[] = {
        {MxException_GeneratedSyncEventNotProcessed(&storeMessage, &mailStore).GetReportText(),
         "Sync event was not processed.  Notify event = MxEvent_StoreMessage(4).  Class name = "
         "MailStoreInterface."},
        {MxException_RequestNotFulfilled(11).GetReportText(),
         "Request for event not fulfilled.  Notify event id = 11."},
        {MxException_LoggingFailure("Opening log file", EACCES).GetReportText(),
         "Logging error has occurred.  Additional information: Opening log file: System error code: 13."},
        {MxException_LoggingFailure("", EEXIST).GetReportText(),
         "Logging error has occurred.  Additional information: File already exists.."},
        {MxException_MandatoryConfigStringMissing("DnsResolution", "DnsSmartHost").GetReportText(),
         "Mandatory configuration string not present.  Class = DnsResolution, Property Name = DnsSmartHost"},
        {MxException_BadFormedEvent(&storeMessage, &mailStore, "no file").GetReportText(),
         "Event not properly formed.  Notify event = MxEvent_StoreMessage(4).  Class name = "
         "MailStoreInterface."
         "  Additional information: no file."},
        {MxException_GeneratedRequestNotRegistered(&storeMessage).GetReportText(),
         "Generated request not registered for module.  Notify event = MxEvent_StoreMessage(4)."},
        {MxException_TimerThreadNotStarted("Unable to create timer controller. ").GetReportText(),
         "Cannot start the core timer thread for the system.  Additional information: Unable to create timer "
         "controller. ."},
        {MxException_ModuleInitializationFailed(&mailStore, "").GetReportText(),
         "Specified module did not complete initialization.  Class name = MailStoreInterface."},
        {MxException_NotImplemented().GetReportText(), "Request action is not yet implemented."},
    };
    // The detail text goes in unchanged and the report adds its own full stop, so a detail that
    // ends in a stop and a space gives ". ." at the end. An empty detail drops the additional
    // information part, as in the module initialization case. EEXIST has a wording of its own,
    // while EACCES is shown as number 13.
    for (const auto& c : cases) EXPECT_EQ(c.report, c.expected);
}

TEST(MxExceptions, CodesAndCatchingByBase) {
    struct Case {
        int code;
        // Each case throws its own concrete class, so the throw is wrapped in a function and
        // happens only inside the try block below. The null events and modules show that these
        // constructors accept them.
        std::function<void()> raise;
    } cases[] = {
        {1, [] { throw MxException_BadFormedEvent(nullptr, nullptr, "x"); }},
        {2, [] { throw MxException_CannotAddRequest(1); }},
        {3, [] { throw MxException_RequestAlreadyInList(1); }},
        {4, [] { throw MxException_RequestNotFulfilled(1); }},
        {5, [] { throw MxException_ResponseAlreadyInList(1); }},
        {6, [] { throw MxException_CannotAddResponse(1); }},
        {7, [] { throw MxException_ResponseNotFulfilled(1); }},
        {8, [] { throw MxException_GeneratedRequestNotRegistered(nullptr); }},
        {9, [] { throw MxException_GeneratedSyncEventNotProcessed(nullptr, nullptr); }},
        {10, [] { throw MxException_GeneratedAsyncEventNotProcessed(nullptr, nullptr); }},
        {11, [] { throw MxException_MandatoryConfigStringMissing("a", "b"); }},
        {19, [] { throw MxException_NotImplemented("x"); }},
        {24, [] { throw MxException_EventNotHandled(nullptr, nullptr); }},
        {30, [] { throw MxException_ModuleInitializationFailed(nullptr, "x"); }},
        {32, [] { throw MxException_LoggingFailure("x", 2); }},
        {33, [] { throw MxException_TimerThreadNotStarted("x"); }},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // Reached only when nothing was thrown; it records a failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "no exception for code " << c.code;
        } catch (const MxExceptions& e) {
            // The catch is by reference to the base, so the code must be available without knowing
            // the concrete class.
            EXPECT_EQ(e.GetCode(), c.code);
        }
    }
}

// The report is built from what the exception saw when it was thrown, even
// after the event is gone.
TEST(MxExceptions, ReportOutlivesEvent) {
    auto event = std::make_unique<NamedEvent>("MxEvent_SendMessage", 6);
    // With a null module the report has no "Class name" part and ends after the event.
    MxException_EventNotHandled e(event.get(), nullptr);
    event.reset();
    // The text is asked for only after the event was destroyed, so an exception that kept just the
    // pointer would read freed memory here.
    EXPECT_EQ(e.GetReportText(),
              "Event is not handled by event handler for module.  Notify event = MxEvent_SendMessage(6).");
}

}  // namespace
