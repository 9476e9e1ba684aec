-- Wireshark dissector for frame streams: 160x120 RGB565 frames sent as 39 UDP datagrams to port
-- 2015 (38 full slices of at most 1 + 1000 bytes, then a last slice of at most 1 + 400; the
-- first byte of each is a header byte that receivers ignore).
--
-- Each datagram gets the role the viewer gives it: full slice (with its index in the frame),
-- last slice, empty, over-long, wrong size at the last position (the frame lost or gained a
-- datagram and is discarded), or dropped while resynchronising (after such a frame the viewer
-- waits for a datagram of at most 401 bytes). Every sender (address and port) is counted as a
-- stream of its own; the viewer instead follows one sender at a time.
--
-- Installed by the frame-viewer package into Wireshark's global Lua plugin folder; to try it
-- from elsewhere: tshark -X lua_script:frame_stream.lua -r capture.pcap -O framestream

local FULL_SLICE_COUNT = 38
local FULL_SLICE_LIMIT = 1001
local LAST_SLICE_LIMIT = 401
local PORT = 2015

local proto = Proto("framestream", "Frame stream (160x120 RGB565 slices)")
local f_role = ProtoField.string("framestream.role", "Role")
local f_slice = ProtoField.uint8("framestream.slice", "Slice in frame")
local f_header = ProtoField.uint8("framestream.header", "Header byte", base.HEX)
local f_length = ProtoField.uint16("framestream.payload_length", "Payload length")
local f_payload = ProtoField.bytes("framestream.payload", "Payload")
proto.fields = { f_role, f_slice, f_header, f_length, f_payload }

-- Where each sender's frame stands, while the capture is read in order; the verdict on each
-- packet is kept, so that later passes (and clicks in Wireshark) see the same.
local streams = {}
local verdicts = {}

function proto.init()
  streams = {}
  verdicts = {}
end

local function classify(sender, length)
  if length > FULL_SLICE_LIMIT then return "over-long" end
  local stream = streams[sender]
  if not stream then
    stream = { position = 0, resync = false }
    streams[sender] = stream
  end
  if stream.resync then
    if length <= LAST_SLICE_LIMIT then
      stream.resync = false
      stream.position = 0
    end
    return "dropped while resynchronising"
  end
  local index = stream.position
  if index == FULL_SLICE_COUNT then
    stream.position = 0
    if length > LAST_SLICE_LIMIT then
      stream.resync = true
      return "wrong size at the last position", index
    end
    return "last slice", index
  end
  stream.position = index + 1
  return "full slice", index
end

function proto.dissector(tvb, pinfo, tree)
  -- The datagram's length on the wire, also when the capture kept less of it.
  local length = tvb:reported_len()
  if length == 0 then return 0 end
  local verdict = verdicts[pinfo.number]
  if not verdict then
    local role, index = classify(tostring(pinfo.src) .. ":" .. pinfo.src_port, length)
    verdict = { role = role, index = index }
    verdicts[pinfo.number] = verdict
  end

  pinfo.cols.protocol = "FRAMESTREAM"
  local info = verdict.role
  if verdict.index and verdict.role == "full slice" then info = info .. " " .. verdict.index end
  pinfo.cols.info = info .. ", " .. math.max(length - 1, 0) .. " payload bytes"

  local subtree = tree:add(proto, tvb(), "Frame stream, " .. verdict.role)
  subtree:add(f_role, verdict.role)
  if verdict.index then subtree:add(f_slice, verdict.index) end
  subtree:add(f_header, tvb(0, 1))
  subtree:add(f_length, length - 1)
  if tvb:len() > 1 then subtree:add(f_payload, tvb(1)) end
  return tvb:len()
end

DissectorTable.get("udp.port"):add(PORT, proto)

-- Wireshark hands a UDP datagram without payload to no dissector of the port, so empty
-- datagrams are labelled after the fact, for the port the dissector is registered for.
local empty = Proto("framestream_empty", "Frame stream: empty datagrams")
local udp_dstport = Field.new("udp.dstport")
local udp_length = Field.new("udp.length")

function empty.dissector(tvb, pinfo, tree)
  local port, length = udp_dstport(), udp_length()
  if not port or not length or port.value ~= PORT or length.value ~= 8 then return end
  pinfo.cols.protocol = "FRAMESTREAM"
  pinfo.cols.info = "empty, 0 payload bytes"
  local subtree = tree:add(proto, tvb(0, 0), "Frame stream, empty")
  subtree:add(f_role, "empty")
  subtree:add(f_length, 0)
end

register_postdissector(empty)
