// The autologon configuration as the host observes and changes it: the Winlogon values, the
// LSA secret, the logon policy flag, the account an apply set up, the recovery record, and the
// one abstract seam (Access) through which every autologon operation reaches the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host::autologon {

// The exception of the autologon code; its text is one reason code.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& code) : std::runtime_error(code) {}
    std::string code() const { return what(); }
};

// A password. Its characters are overwritten with zeros whenever its storage is released.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::u16string_view text) : text_(text) {}
    Secret(const Secret& other) : text_(other.text_) {}
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { wipe(); }

    const std::u16string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }
    void wipe() noexcept;
    bool operator==(const Secret& other) const { return text_ == other.text_; }

private:
    std::u16string text_;
};

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::size_t kWinlogonValueMaxBytes = 4096;
inline constexpr std::size_t kWinlogonValueCount = 6;

// Indexes of the six Winlogon values a snapshot holds.
enum WinlogonIndex : std::size_t {
    kAutoAdminLogon = 0,
    kDefaultUserName = 1,
    kDefaultDomainName = 2,
    kForceAutoLogon = 3,
    kAutoLogonCount = 4,
    kDefaultPassword = 5,
};
extern const std::array<const char16_t*, kWinlogonValueCount> kWinlogonValueNames;

struct WinlogonValue {
    bool present = false;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;  // at most 4096 bytes
    bool operator==(const WinlogonValue&) const = default;
};

// A present REG_SZ value: the UTF-16LE units of the text and a two-byte terminator.
WinlogonValue winlogonStringValue(std::u16string_view text);

struct Snapshot {
    std::array<WinlogonValue, kWinlogonValueCount> values;
    bool lsaPresent = false;
    Secret lsaPassword;
    bool policyBlocks = false;
    std::uint32_t defaultPasswordSize = 0;
    bool operator==(const Snapshot&) const = default;
};

// "AutoAdminLogon" absent, or exactly the REG_SZ text "0" with its terminator.
bool isAutologonOff(const Snapshot& snapshot);

struct Account {
    std::u16string userName;
    std::u16string domain;
    std::u16string sid;
    bool usable = false;
    bool operator==(const Account&) const = default;
};

struct LogonObservation {
    bool loggedIn = false;
    std::string observedAt;  // "YYYY-MM-DDTHH:MM:SSZ" when loggedIn
};

struct Record {
    std::uint32_t version = 1;
    std::string operationId;
    std::string action;
    std::string state;
    Account account;
    Snapshot baseline;
    Snapshot committed;
    Snapshot pending;
    bool stepPending = false;
    bool operator==(const Record&) const = default;
};

// Every contact of the autologon code with the machine. Operations throw Failure.
class Access {
public:
    virtual ~Access() = default;
    virtual bool isAdministrator() = 0;
    // Takes the machine-wide autologon lock without waiting; false when held elsewhere.
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;
    virtual Snapshot readSnapshot() = 0;
    virtual std::optional<Record> readRecord() = 0;
    virtual void writeRecord(const Record& record) = 0;
    virtual void deleteRecord() = 0;
    // 64 lower-case hexadecimal digits identifying the configuration and the record.
    virtual std::string revision(const Snapshot& snapshot, const std::optional<Record>& record) = 0;
    virtual Account verifyCredentials(const std::u16string& userName, const Secret& password) = 0;
    virtual Account lookupAccount(const std::u16string& userName) = 0;
    virtual LogonObservation observeLogon(const Account& account) = 0;
    // Index 5 ("DefaultPassword") may only be deleted.
    virtual void writeWinlogonValue(std::size_t index, const WinlogonValue& value) = 0;
    virtual void storeLsaPassword(bool present, const Secret& password) = 0;
};

}  // namespace host::autologon
