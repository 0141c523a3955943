#include "transport/host_channel_socket.h"

#include <stdexcept>
#include <vector>

#include "foundation/crypto/dpapi.h"

namespace host {

std::uint32_t sendHostAuthorizedRequest(const HostChannelAccess& access, const ChannelHandle& request,
                                        std::string_view token, std::u16string_view moreHeaders) {
    constexpr std::u16string_view prefix = u"Authorization: Host ";
    std::u16string headers;
    struct Wipe {
        std::u16string& text;
        ~Wipe() { secureZero(text.data(), text.capacity() * sizeof(char16_t)); }
    } wipe{headers};
    // UTF-8 never has fewer bytes than UTF-16 units, so no append below outgrows the block.
    headers.reserve(prefix.size() + token.size() + 2 + moreHeaders.size());
    headers.append(prefix);
    if (!appendWideText(headers, token)) throw std::runtime_error("Invalid UTF8 text");
    headers.append(u"\r\n");
    headers.append(moreHeaders);
    return access.sendRequest(request, headers);
}

std::uint32_t sendWebSocketMessage(const HostChannelAccess& access, const ChannelHandle& socket, bool text,
                                   const std::uint8_t* data, std::size_t length) {
    if (!socket) return kErrorInvalidHandle;
    if (length > 0xFFFFFFFFull) return kErrorInvalidParameter;
    const std::uint32_t messageType = text ? kWebSocketUtf8Message : kWebSocketBinaryMessage;
    const std::uint32_t fragmentType = text ? kWebSocketUtf8Fragment : kWebSocketBinaryFragment;
    // Each fragment is a separate call when the binding has no whole-message send; a small
    // message is the common case and needs no list. The list is this call's own, never the
    // thread's: in the Windows build the runtime frees a thread's storage before it destroys
    // what that storage holds, so an ending writer thread released a pointer read from freed
    // memory.
    std::vector<HostChannelAccess::Fragment> fragments;
    if (access.sendFragments && length > kWebSocketFragmentBytes)
        fragments.reserve(length / kWebSocketFragmentBytes + 1);
    std::size_t offset = 0;
    while (length - offset > kWebSocketFragmentBytes) {
        std::size_t end = offset + kWebSocketFragmentBytes;
        if (text) {
            // Keep every UTF-8 sequence whole inside one fragment.
            while ((data[end] & 0xC0) == 0x80 && end - offset > 1) --end;
        }
        if (access.sendFragments) {
            fragments.push_back({fragmentType, data + offset, static_cast<std::uint32_t>(end - offset)});
        } else {
            const std::uint32_t error =
                access.send(socket, fragmentType, data + offset, static_cast<std::uint32_t>(end - offset));
            if (error != 0) return error;
        }
        offset = end;
    }
    if (!access.sendFragments || fragments.empty()) {
        return access.send(socket, messageType, data + offset, static_cast<std::uint32_t>(length - offset));
    }
    fragments.push_back({messageType, data + offset, static_cast<std::uint32_t>(length - offset)});
    return access.sendFragments(socket, fragments.data(), fragments.size());
}

bool isTransientWinHttpError(std::uint32_t error) {
    return error == kWinHttpTimeout || error == kWinHttpNameNotResolved || error == kWinHttpCannotConnect ||
           error == kWinHttpConnectionError;
}

IncomingMessageBound::Verdict IncomingMessageBound::next(std::size_t held, std::size_t bytes, bool last) {
    if (!skipping_ && bytes <= maxBytes_ && held <= maxBytes_ - bytes) return Keep;
    skipping_ = !last;
    return last ? Dropped : Skip;
}

MixedMessageAssembly::Outcome MixedMessageAssembly::add(bool text, bool last, const std::uint8_t* data,
                                                        std::size_t bytes) {
    if (assembling_ && text != text_) throw std::runtime_error(mixedError_);
    assembling_ = !last;
    text_ = text;
    const IncomingMessageBound::Verdict verdict = (text ? textBound_ : binaryBound_).next(message_.size(), bytes, last);
    if (verdict != IncomingMessageBound::Keep) {
        message_ = {};
        return verdict == IncomingMessageBound::Dropped ? Dropped : More;
    }
    message_.insert(message_.end(), data, data + bytes);
    return last ? Complete : More;
}

}  // namespace host
