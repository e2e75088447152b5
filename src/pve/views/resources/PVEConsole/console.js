// The direct console page: noVNC driven by the program over the web channel.
//
// Commands arrive through window.tarnwickRFB.receiveCommand (one JSON
// command object each); events go back as JSON texts through the channel
// object "tarnwickConsole" (postMessage). The RFB websocket is the
// program's own ("tarnwickSocket"): the page asks it to open the address of
// the connect command and exchanges the bytes as Base64 texts, so the page
// itself never opens a network connection.

import RFB from '../novnc/core/rfb.js';
import * as Log from '../novnc/core/util/logging.js';

// noVNC's own logging stays quiet: its messages may name the session.
Log.initLogging('warn');

const screen = document.getElementById('screen');
let consoleBridge = null;
let socketBridge = null;
let rfb = null;
let sessionID = null;
let activeChannel = null;
let pendingResizeRequestID = null;
let firstFramePosted = false;
let visible = true;
let lastFrameAt = null;
let frameIntervals = [];
let metricsTimer = null;

function post(event, payload = {}, extra = {}) {
    if (!consoleBridge)
        return;
    const message = Object.assign({ schemaVersion: 1, event: event, payload: payload }, extra);
    if (event !== 'shellReady' && sessionID !== null)
        message.sessionID = sessionID;
    consoleBridge.postMessage(JSON.stringify(message));
}

function toBase64(bytes) {
    let text = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk)
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    return btoa(text);
}

function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++)
        bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
}

// What noVNC needs of a WebSocket, backed by the program's socket.
class NativeChannel {
    constructor(url) {
        this.binaryType = 'arraybuffer';
        this.protocol = '';
        this.readyState = WebSocket.CONNECTING;
        this.onopen = null;
        this.onmessage = null;
        this.onclose = null;
        this.onerror = null;
        activeChannel = this;
        socketBridge.open(url);
    }

    send(data) {
        if (this.readyState !== WebSocket.OPEN)
            return;
        const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
        socketBridge.send(toBase64(bytes));
    }

    close() {
        if (this.readyState === WebSocket.CLOSING || this.readyState === WebSocket.CLOSED)
            return;
        this.readyState = WebSocket.CLOSING;
        socketBridge.close();
    }

    opened() {
        this.readyState = WebSocket.OPEN;
        if (this.onopen)
            this.onopen({});
    }

    received(text) {
        if (this.onmessage)
            this.onmessage({ data: fromBase64(text) });
    }

    closed(code, clean) {
        if (this.readyState === WebSocket.CLOSED)
            return;
        this.readyState = WebSocket.CLOSED;
        if (activeChannel === this)
            activeChannel = null;
        if (this.onclose)
            this.onclose({ code: code, reason: '', wasClean: clean });
    }

    failed() {
        if (this.onerror)
            this.onerror({});
        this.closed(1006, false);
    }
}

function resizeReason(status) {
    switch (status) {
    case 1: return 'Resize is administratively prohibited';
    case 2: return 'Out of resources';
    case 3: return 'Invalid screen layout';
    default: return 'Unknown reason';
    }
}

function noteFrame() {
    if (!rfb)
        return;
    if (!firstFramePosted && rfb._fbWidth > 0 && rfb._fbHeight > 0) {
        firstFramePosted = true;
        post('firstFrame', { width: rfb._fbWidth, height: rfb._fbHeight });
    }
    const now = performance.now();
    if (lastFrameAt !== null && visible)
        frameIntervals.push(now - lastFrameAt);
    lastFrameAt = now;
}

function postMetrics() {
    if (!rfb || frameIntervals.length === 0)
        return;
    const sum = frameIntervals.reduce((a, b) => a + b, 0);
    post('metrics', { metrics: { frameIntervalMs: sum / frameIntervals.length, frameCount: frameIntervals.length } });
    frameIntervals = [];
}

function hook(instance) {
    const display = instance._display;
    const flip = display.flip.bind(display);
    display.flip = (fromQueue) => {
        const shown = fromQueue || display._renderQ.length === 0;
        flip(fromQueue);
        if (shown && instance === rfb)
            noteFrame();
    };

    const resize = instance._resize.bind(instance);
    instance._resize = (width, height) => {
        resize(width, height);
        if (instance === rfb)
            post('framebufferResize', { width: width, height: height });
    };

    const extendedDesktopSize = instance._handleExtendedDesktopSize.bind(instance);
    instance._handleExtendedDesktopSize = () => {
        const reason = instance._FBU.x;
        const status = instance._FBU.y;
        const width = instance._FBU.width;
        const height = instance._FBU.height;
        const supportedBefore = instance._supportsSetDesktopSize;
        const done = extendedDesktopSize();
        if (done && instance === rfb) {
            if (!supportedBefore && instance._supportsSetDesktopSize)
                post('capabilities', { supported: true });
            if (reason === 1 && pendingResizeRequestID !== null) {
                const requestID = pendingResizeRequestID;
                pendingResizeRequestID = null;
                const payload = status === 0
                    ? { accepted: true, width: width, height: height }
                    : { accepted: false, reason: resizeReason(status) };
                post('resizeResult', payload, { requestID: requestID });
            }
        }
        return done;
    };
}

function stop() {
    const old = rfb;
    sessionID = null;
    rfb = null;
    pendingResizeRequestID = null;
    if (metricsTimer !== null) {
        clearInterval(metricsTimer);
        metricsTimer = null;
    }
    if (old) {
        try {
            old.disconnect();
        } catch (e) {
            // Already ended.
        }
    }
    if (activeChannel)
        activeChannel.close();
}

function connect(command) {
    stop();
    const payload = command.payload || {};
    const credentials = payload.credentials || {};
    sessionID = command.sessionID || null;
    firstFramePosted = false;
    lastFrameAt = null;
    frameIntervals = [];
    post('connecting');
    const channel = new NativeChannel(payload.url);
    const instance = new RFB(screen, channel, { credentials: { password: credentials.password }, shared: true });
    rfb = instance;
    instance.scaleViewport = true;
    instance.resizeSession = false;
    instance.qualityLevel = 6;
    instance.compressionLevel = 4;
    instance.focusOnClick = true;
    hook(instance);
    instance.addEventListener('connect', () => {
        if (instance === rfb)
            post('connected');
    });
    instance.addEventListener('disconnect', (event) => {
        if (instance === rfb)
            post('disconnected', { clean: !!(event.detail && event.detail.clean) });
    });
    instance.addEventListener('credentialsrequired', () => {
        if (instance === rfb)
            post('error', { code: 'credentialsRequired' });
    });
    instance.addEventListener('securityfailure', (event) => {
        if (instance === rfb)
            post('error', { code: 'securityFailure' });
    });
    instance.addEventListener('clipboard', () => {
        if (instance === rfb)
            post('clipboard');
    });
    instance.addEventListener('bell', () => {
        if (instance === rfb)
            post('bell');
    });
    metricsTimer = setInterval(postMetrics, 1000);
}

function setResolutionMode(mode) {
    if (!rfb)
        return;
    if (mode === 'actualPixels') {
        rfb.scaleViewport = false;
        rfb.clipViewport = false;
    } else {
        // "fit" and "fixed": the remote picture scaled into the window.
        rfb.clipViewport = false;
        rfb.scaleViewport = true;
    }
}

function requestSize(requestID, width, height) {
    if (!rfb || !rfb._supportsSetDesktopSize || !Number.isInteger(width) || !Number.isInteger(height)) {
        post('resizeResult', { accepted: false, reason: 'Resize is not supported' }, { requestID: requestID });
        return;
    }
    pendingResizeRequestID = requestID;
    RFB.messages.setDesktopSize(rfb._sock, width, height, rfb._screenID, rfb._screenFlags);
    rfb._sock.flush();
}

function receiveCommand(command) {
    if (!command || typeof command !== 'object' || command.schemaVersion !== 1)
        return;
    const payload = command.payload || {};
    switch (command.command) {
    case 'connect':
        connect(command);
        break;
    case 'disconnect':
        if (command.sessionID === sessionID)
            stop();
        break;
    case 'focus':
        if (rfb)
            rfb.focus();
        break;
    case 'paste':
        if (rfb && typeof payload.text === 'string')
            rfb.clipboardPasteFrom(payload.text);
        break;
    case 'sendKeys':
        if (rfb && Array.isArray(payload.keys)) {
            for (const key of payload.keys)
                rfb.sendKey(key.keysym, key.code, key.down);
        }
        break;
    case 'setResolutionMode':
        setResolutionMode(payload.mode);
        break;
    case 'requestSize':
        requestSize(command.requestID, payload.width, payload.height);
        break;
    case 'setQuality':
        if (rfb) {
            if (Number.isInteger(payload.qualityLevel))
                rfb.qualityLevel = payload.qualityLevel;
            if (Number.isInteger(payload.compressionLevel))
                rfb.compressionLevel = payload.compressionLevel;
        }
        break;
    case 'setCursorMode':
        if (rfb)
            rfb.showDotCursor = payload.mode === 'compatibility';
        break;
    case 'setVisibility':
        visible = payload.mode !== 'hidden';
        lastFrameAt = null;
        break;
    case 'requestRefresh':
        if (rfb && rfb._fbWidth > 0) {
            RFB.messages.fbUpdateRequest(rfb._sock, false, 0, 0, rfb._fbWidth, rfb._fbHeight);
            rfb._sock.flush();
        }
        break;
    default:
        break;
    }
}

window.tarnwickRFB = { receiveCommand: receiveCommand };

new QWebChannel(qt.webChannelTransport, (channel) => {
    consoleBridge = channel.objects.tarnwickConsole;
    socketBridge = channel.objects.tarnwickSocket;
    socketBridge.opened.connect(() => {
        if (activeChannel)
            activeChannel.opened();
    });
    socketBridge.received.connect((text) => {
        if (activeChannel)
            activeChannel.received(text);
    });
    socketBridge.closed.connect((code, clean) => {
        if (activeChannel)
            activeChannel.closed(code, clean);
    });
    socketBridge.failed.connect(() => {
        if (activeChannel)
            activeChannel.failed();
    });
    post('shellReady');
});
