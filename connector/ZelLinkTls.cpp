// TLS under the wire protocol: the link's sockets carry records instead of frames when the target
// says so. Every byte of such a socket goes through its channel's session: what is read is opened
// before the frame reader sees it, and what is written is sealed as it leaves the queue, in the
// order the socket takes it.
#include "connector/ZelLinkCore.h"

namespace zel::conn {

std::string TcpLink::Core::SealLocked(Channel& ch, std::string frames) {
    return ch.tls ? ch.tls->Seal(frames) : frames;
}

void TcpLink::Core::SendRawLocked(const ChannelPtr& ch, std::string bytes) {
    if (bytes.empty()) return;
    if (ch->writeBusy) {
        ch->tlsPending += bytes;
        return;
    }
    ch->writing = std::move(bytes);
    WriteOutLocked(ch);
}

void TcpLink::Core::GreetLocked(const ChannelPtr& ch) {
    SendRawLocked(ch, SealLocked(*ch, wire::EncodeHello(wire::kVersion, wire::kHighestVersion)));
}

bool TcpLink::Core::BeginLocked(const ChannelPtr& ch, Endings& endings) {
    if (!target_.tls) {
        GreetLocked(ch);
        return true;
    }
    std::string why;
    if (!tlsContext_)
        tlsContext_ = tls::Context::Client(target_.caFile, !target_.fingerprint.empty(), &why);
    if (tlsContext_) ch->tls = tls::Session::Client(tlsContext_, target_.host, target_.fingerprint);
    if (!ch->tls) {
        // The CA file is the settings' mistake, and the same for every socket until it is mended.
        KillLocked(ch, kCannotConnect,
                   "could not reach the controller over TLS (" +
                       (why.empty() ? std::string("no TLS session could be made") : why) + ")",
                   endings);
        return false;
    }
    SendRawLocked(ch, ch->tls->Start());
    return true;
}

bool TcpLink::Core::GreetingBytesLocked(const ChannelPtr& ch, std::size_t n, Endings& endings) {
    if (!ch->tls) {
        ch->frames.Feed(ch->buffer.get(), n);
        return FramesLocked(ch, endings);
    }
    std::string plain, out, why;
    asio::error_code ec;
    switch (ch->tls->Feed(ch->buffer.get(), n, &plain, &out, &ec, &why)) {
        case tls::Session::Result::Handshaking:
            SendRawLocked(ch, std::move(out));
            return true;
        case tls::Session::Result::Refused: {
            // The controller may be anyone: nothing of the link goes to it, no hello, no user.
            // The pin's own texts name it; a CA's name the file.
            const std::string checked =
                !target_.caFile.empty()       ? "; checked against " + target_.caFile
                : target_.fingerprint.empty() ? std::string("; checked against the system's CAs")
                                              : std::string();
            KillLocked(
                ch, E_ACCESSDENIED,
                "was refused: the controller's certificate is not trusted (" + why + checked + ")",
                endings);
            return false;
        }
        case tls::Session::Result::Failed:
            if (ec == asio::error::eof) {
                LostLocked(ch, ec, endings);
            } else {
                KillLocked(ch, kCannotConnect,
                           "could not reach the controller (the TLS handshake failed: " + why +
                               "; a tls:// endpoint never falls back to plain TCP)",
                           endings);
            }
            return false;
        case tls::Session::Result::Opened:
            SendRawLocked(ch, std::move(out));
            GreetLocked(ch);
            break;
        case tls::Session::Result::Open:
            break;
    }
    ch->frames.Feed(plain.data(), plain.size());
    return FramesLocked(ch, endings);
}

}  // namespace zel::conn
