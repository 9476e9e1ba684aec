#!/usr/bin/python3
"""A WHEP player for the tests, with aiortc: whep_client.py URL [options].

POSTs a receive-only offer of H.264 video to URL, plays the session, and prints one JSON line:
{"status": N, "location": "...", "body": "...", "frames": N, "rgb": [R, G, B]} where rgb is the
mean colour of the middle of the frames decoded (null without one). Then, as --end says, it
DELETEs the session (printing {"deleted": STATUS}), or vanishes at once without a word (as a
player whose machine went away), or closes its peer connection; with --end unanswered it closes
its peer connection as soon as the answer comes, so that ICE finds nobody at its candidates.
"""
import argparse
import asyncio
import json
import os
import sys
import urllib.error
import urllib.request

from aiortc import RTCPeerConnection, RTCRtpReceiver, RTCSessionDescription


def request(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


async def play(args):
    pc = RTCPeerConnection()
    transceiver = pc.addTransceiver("video", direction="recvonly")
    transceiver.setCodecPreferences(
        [c for c in RTCRtpReceiver.getCapabilities("video").codecs if c.mimeType == "video/H264"])
    frames = []
    got = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def receive():
            while len(frames) < args.frames:
                frame = await track.recv()
                picture = frame.to_ndarray(format="rgb24")
                h, w = picture.shape[:2]
                middle = picture[h // 4:3 * h // 4, w // 4:3 * w // 4].reshape(-1, 3)
                frames.append([float(v) for v in middle.mean(axis=0)])
            got.set()
        asyncio.ensure_future(receive())

    await pc.setLocalDescription(await pc.createOffer())
    status, headers, body = await asyncio.get_event_loop().run_in_executor(
        None, lambda: request("POST", args.url, pc.localDescription.sdp.encode(),
                              {"Content-Type": "application/sdp"}))
    location = headers.get("Location", "")
    result = {"status": status, "location": location, "content_type": headers.get("Content-Type"),
              "body": body if status != 201 else "", "frames": 0, "rgb": None}
    if status == 201 and args.end == "unanswered":
        # The offer's candidates go with the peer connection: the hub's checks find nobody.
        await pc.close()
        print(json.dumps(result, separators=(",", ":")), flush=True)
        await asyncio.sleep(args.hold)
        return
    if status == 201:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=body, type="answer"))
        try:
            await asyncio.wait_for(got.wait(), args.timeout)
        except asyncio.TimeoutError:
            pass
        result["frames"] = len(frames)
        if frames:
            last = frames[len(frames) // 2:]
            result["rgb"] = [sum(f[i] for f in last) / len(last) for i in range(3)]
    print(json.dumps(result, separators=(",", ":")), flush=True)
    if args.end == "vanish":
        os._exit(0)
    if args.end == "delete" and location:
        await asyncio.sleep(args.hold_before)
        base = args.url.split("/camera/")[0]
        deleted, _, _ = await asyncio.get_event_loop().run_in_executor(
            None, lambda: request("DELETE", base + location))
        print(json.dumps({"deleted": deleted}, separators=(",", ":")), flush=True)
        if args.hold > 0:
            await asyncio.sleep(args.hold)
    await pc.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=10)
    parser.add_argument("--end", choices=["delete", "vanish", "close", "unanswered"], default="close")
    parser.add_argument("--hold-before", type=float, default=0,
                        help="seconds to play before the DELETE")
    parser.add_argument("--hold", type=float, default=0,
                        help="seconds to stay after the DELETE before closing")
    args = parser.parse_args()
    asyncio.get_event_loop().run_until_complete(play(args))


if __name__ == "__main__":
    sys.exit(main())
