#!/usr/bin/python3
"""whep-latency: frame-hub's WebRTC latency, from a frame's last datagram handed to the kernel to
the frame decoded by a WHEP player (aiortc): whep_latency.py HTTP_PORT [CHANGES].

It is the camera (a socket bound to 127.0.0.2, sending to 127.0.0.1:2015 at 30 fps) and the
player (aiortc, playing http://127.0.0.1:HTTP_PORT/camera/127.0.0.2/whep). The camera's picture
turns from black to white or back every 15 frames; a change's latency is the time from the last
datagram of its first frame to the first decoded frame of the new colour. ICE needs an address
beyond loopback (scripts/bench.sh runs it in a network namespace with a veth pair). Prints the
median, 90th percentile, lowest and highest latency in milliseconds.
"""
import asyncio
import socket
import sys
import threading
import time
import urllib.request

from aiortc import RTCPeerConnection, RTCRtpReceiver, RTCSessionDescription

FULL, LAST, SLICES = 1000, 400, 38


def frames(word):
    pixels = bytes([word & 0xFF, word >> 8]) * (160 * 120)
    out = [bytes([i]) + pixels[i * FULL:(i + 1) * FULL] for i in range(SLICES)]
    out.append(bytes([SLICES]) + pixels[SLICES * FULL:])
    return out


def send(changes, sent, stop):
    camera = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    camera.bind(("127.0.0.2", 0))
    pictures = [frames(0x0000), frames(0xFFFF)]
    n = 0
    start = time.monotonic()
    while not stop.is_set() and len(sent) <= changes:
        white = (n // 15) % 2
        for datagram in pictures[white]:
            camera.sendto(datagram, ("127.0.0.1", 2015))
        if n % 15 == 0 and n > 0:
            sent.append((white, time.monotonic()))
        n += 1
        time.sleep(max(0, start + n / 30 - time.monotonic()))


async def main():
    port = int(sys.argv[1])
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    sent, seen, stop = [], [], threading.Event()
    sender = threading.Thread(target=send, args=(changes + 2, sent, stop))
    sender.start()
    await asyncio.sleep(1)
    pc = RTCPeerConnection()
    transceiver = pc.addTransceiver("video", direction="recvonly")
    transceiver.setCodecPreferences(
        [c for c in RTCRtpReceiver.getCapabilities("video").codecs if c.mimeType == "video/H264"])
    done = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def receive():
            last = None
            while len(seen) < changes + 1:
                frame = await track.recv()
                at = time.monotonic()
                picture = frame.to_ndarray(format="gray")
                white = int(picture.mean() > 128)
                if last is not None and white != last:
                    seen.append((white, at))
                last = white
            done.set()
        asyncio.ensure_future(receive())

    await pc.setLocalDescription(await pc.createOffer())
    request = urllib.request.Request(
        "http://127.0.0.1:%d/camera/127.0.0.2/whep" % port, data=pc.localDescription.sdp.encode(),
        method="POST", headers={"Content-Type": "application/sdp"})
    answer = urllib.request.urlopen(request, timeout=10).read().decode()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    try:
        await asyncio.wait_for(done.wait(), changes + 30)
    except asyncio.TimeoutError:
        print("only %d of %d changes seen, %d sent" % (len(seen), changes + 1, len(sent)))
    stop.set()
    sender.join()
    await pc.close()
    latencies = []
    for white, at in seen[1:]:
        before = [t for w, t in sent if w == white and t <= at]
        if before:
            latencies.append((at - before[-1]) * 1000)
    latencies.sort()
    if not latencies:
        print("no change was seen")
        return 1
    print("changes %d: median %.1f ms, 90th %.1f ms, lowest %.1f ms, highest %.1f ms" % (
        len(latencies), latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.9)],
        latencies[0], latencies[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.get_event_loop().run_until_complete(main()))
