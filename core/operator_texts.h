// The operator's failure texts that more than one place writes: the code that raises one, the screen that shows it
// and the diagnostics log's list of texts it may carry (media/publisher_diagnostics.cpp) all name it here, so the
// three cannot drift apart. A text ending in ": " is followed by the reason.
#pragma once

namespace telvor::operator_text {

// ---- reception and start-up ----
inline constexpr const char* hlsPlaybackFailed = "Could not play the repeater's stream. Check the network connection.";
// Announces that playback is being retried, so unlike the text above it asks nothing of the
// operator.
inline constexpr const char* liveStreamResumeFailed = "Could not return to the live stream. Retrying playback.";
// One text for two causes, sound and secure storage, which is why it gives a remedy for each.
inline constexpr const char* audioOrKeyringUnavailable =
    "Audio setup or secure storage unavailable. Check permissions and unlock your keyring.";
// The secure store's first read waits behind the keyring's unlock prompt.
inline constexpr const char* waitingForKeyring =
    "Waiting for the keyring to be unlocked. The stream key and the board pairing are read once it opens.";
// A board refused a request for want of a token while its stored pairing could not be read.
inline constexpr const char* pairingUnreadable =
    "The board pairing could not be read from the keyring. Unlock your keyring, then open Settings.";
// The kernel does not say who holds a loopback socket, so the station cannot turn away other accounts.
inline constexpr const char* loopbackCheckUnavailable =
    "This computer cannot tell which user a local connection comes from. The station's local channels are guarded "
    "by their random addresses alone.";
inline constexpr const char* cameraDiscoveryFailed =
    "Camera device discovery failed. Check FFmpeg and capture permissions.";

// ---- slides and video inserts ----
inline constexpr const char* slideshowLoadFailed = "Could not load slideshow images.";
// Speaks of a single image that was read but not understood, where the text above speaks of the
// images as a whole.
inline constexpr const char* slideshowImageUndecodable = "Could not decode slideshow image.";
// Names a condition of the broadcast, not a fault of the file: it has to be live and the camera
// on. The next three are about the file itself.
inline constexpr const char* videoNeedsLiveBroadcast = "Video playback needs a live broadcast with the camera on.";
inline constexpr const char* videoFileOpenFailed = "Could not open the video file.";
// For a file that opens but holds no picture, such as plain audio; choosing another file helps,
// trying again does not.
inline constexpr const char* videoFileHasNoVideo = "The chosen file has no video to play.";
inline constexpr const char* videoFilePlayFailed = "Could not play the video file.";
inline constexpr const char* chosenPictureUnreadable = "Could not read the chosen picture.";

// ---- transmitting ----
inline constexpr const char* transmissionStartFailed =
    "Could not start transmission. Check devices and server settings.";
// Asks for a restart before the next transmission, since a publisher that could not be stopped may
// still be running.
inline constexpr const char* publisherStopFailed = "Could not stop the native publisher. Restart before transmitting.";
// Covers the time before the first video. Video that stops after it has begun is encoderStalled.
inline constexpr const char* publisherTimedOut = "Publisher timed out before sending video. Check devices and network.";
// This text and the next state only what happened; neither names a cause or a remedy.
inline constexpr const char* publisherDisconnected = "Publisher disconnected.";
inline constexpr const char* publisherMediaError = "Native publisher reported a media error.";
inline constexpr const char* receiveAudioNotRestored = "Receive audio could not be restored.";
inline constexpr const char* cameraUnavailable = "Camera is unavailable. Choose a working device or disable camera.";
inline constexpr const char* broadcastMediaFailed = "Could not prepare broadcast media.";
inline constexpr const char* broadcastOverlayFailed = "Broadcast overlay failed; transmission stopped.";
// Asks the operator to identify by hand first: the automatic identification did not complete, and
// a retry alone would not make up for it.
inline constexpr const char* cwIdentificationFailed = "CW identification failed. Identify manually before retrying.";
// Only the beginning of the message, with the reason appended. Code that looks for this text has
// to compare the start, not the whole; the space at the end is part of it.
inline constexpr const char* dvbStopFailedPrefix = "Could not stop DVB transmission: ";

// ---- the encoder ----
inline constexpr const char* encoderFailed =
    "Encoder or RTMP connection failed. Check FFmpeg, devices, and server settings.";
// FFmpeg itself did not start. A build that starts but lacks an encoder is encoderMissing.
inline constexpr const char* encoderLaunchFailed =
    "FFmpeg could not launch. Install FFmpeg with libx264, AAC, and capture support.";
// Concerns the log file, not the encoder: it says nothing about whether a transmission is running.
inline constexpr const char* diagnosticLogFailed = "Could not create the redacted FFmpeg diagnostic log.";
inline constexpr const char* encoderStalled =
    "Encoder stopped producing video; transmission stopped. Check the camera and FFmpeg, then try again.";
// This text and the next two tell apart why a capture device gives nothing: access denied, in use
// by another program, or not there. Each has its own remedy, so they should not be merged.
inline constexpr const char* capturePermissionDenied =
    "Capture permission denied. Enable camera/microphone access in system privacy settings.";
inline constexpr const char* captureDeviceBusy =
    "Capture device is busy. Close other camera or microphone apps and retry.";
inline constexpr const char* captureInputUnavailable =
    "Capture device or media input unavailable. Select a working camera and microphone.";
inline constexpr const char* encoderMissing =
    "FFmpeg is missing the required H.264/AAC encoder. Install a build with libx264 and AAC.";
// The three microphone texts follow the order of events: not found, found but not started, started
// but gone silent.
inline constexpr const char* microphoneNotFound =
    "Selected microphone was not found. Windows may have renamed it; choose it again in Settings.";
inline constexpr const char* microphoneStartFailed =
    "Microphone could not start. Close other apps using it, reconnect it, or choose it again in Settings.";
inline constexpr const char* microphoneStopped =
    "Microphone stopped delivering audio. Reconnect it or choose another in Settings.";
// The fault lies between the relay and the encoder, so the advice is to restart the camera or the
// app, not to check the network.
inline constexpr const char* cameraRelayUnreadable =
    "The encoder could not read the camera relay. Restart the camera or the app.";

// ---- reaching the output: the repeater, or the DVB board's RTMP input ----
inline constexpr const char* repeaterNameNotFound =
    "Could not reach the repeater: its name was not found. Check the network connection.";
// The texts about reaching the repeater share their opening and their advice and differ only in
// the cause between them. A change of wording belongs in all of them.
inline constexpr const char* repeaterRefused =
    "Could not reach the repeater: the connection was refused. Check the network connection.";
inline constexpr const char* repeaterTimedOut =
    "Could not reach the repeater: the connection timed out. Check the network connection.";
inline constexpr const char* repeaterSecureFailed =
    "Could not reach the repeater: the secure connection failed. Check the network connection.";
// The same message without a cause, for a failure that fits none of the four above.
inline constexpr const char* repeaterUnreachable = "Could not reach the repeater. Check the network connection.";
inline constexpr const char* boardUnreachable = "Could not reach the DVB board. Check the network connection.";
// Differs from boardUnreachable in that the board's RTMP input is at fault rather than the
// network, so sending over UDP is offered as a way round it.
inline constexpr const char* boardRefusedStream =
    "The DVB board refused the stream: its RTMP input took no connection. Check the board, or choose Send over UDP "
    "in Settings.";
// Worded as a possibility because a reset does not show whether the server or something on the way
// sent it.
inline constexpr const char* rtmpConnectionReset =
    "RTMP connection reset by peer during publishing. The remote server or a network intermediary may have closed it.";

// ---- RTMP destinations and the board's RTMP ingest ----
inline constexpr const char* rtmpServerEmpty = "RTMP server URL is empty.";
inline constexpr const char* streamKeyEmpty = "Stream key is empty. Configure it in Settings.";
// The stream key has a setting and texts of its own; the server address is expected to be a bare
// one.
inline constexpr const char* rtmpServerNotPlain = "RTMP server must not contain credentials, a query or fragment.";
inline constexpr const char* streamKeyHasFragment = "RTMP stream key must not contain a URL fragment.";
inline constexpr const char* rtmpSlistTooLong = "Long RTMP slist destinations are not supported safely.";
inline constexpr const char* rtmpLongDestinationIncomplete =
    "A long RTMP destination requires an application and stream path.";
// The limit is FFmpeg's, not the station's, so a shorter path is the operator's only way out.
inline constexpr const char* rtmpApplicationTooLong = "RTMP application path exceeds FFmpeg's supported length.";
// Does not say which side closed the connection; the next text names the peer.
inline constexpr const char* rtmpTransportClosed = "RTMP transport is closed.";
inline constexpr const char* rtmpPeerClosed = "RTMP peer closed the connection.";
// The limit is spelled out in the words, so a change of the allowed delay has to be made here as
// well.
inline constexpr const char* dvbOutputBehind = "DVB output fell more than 300 ms behind; transmission stopped.";
inline constexpr const char* dvbRtmpConnectionFailed = "DVB RTMP connection failed.";
inline constexpr const char* dvbRtmpPeerDisconnected = "DVB RTMP peer disconnected.";
// Says that transmission has stopped, which the two texts above it leave open.
inline constexpr const char* dvbRtmpProxyFailed = "DVB RTMP proxy failed; transmission stopped.";

// ---- online services ----
inline constexpr const char* downloadPageOpenFailed = "Could not open the download page.";
inline constexpr const char* photoServiceUnavailable =
    "The photo service is unavailable. Check your connection and try again.";
// Both installer texts are beginnings, completed by the reason, and need their final space. One is
// for saving the file, the other for reading it back.
inline constexpr const char* installerWriteFailedPrefix = "Could not write the installer: ";
inline constexpr const char* installerReadFailedPrefix = "Could not read the installer: ";

}  // namespace telvor::operator_text
