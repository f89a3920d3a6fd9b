-- Wireshark dissector for the MLC packets that `tavmux trace --pcapng FILE` captures.
--
-- Open a capture with it:
--   wireshark -X lua_script:/usr/share/tavmux/mlc.lua FILE
--   tshark -X lua_script:/usr/share/tavmux/mlc.lua -r FILE -V
-- or copy this file into ~/.local/lib/wireshark/plugins/ to have it always.
--
-- The capture's link type is USER0 (147). Each frame is one byte of direction (0 host to
-- peripheral, 1 peripheral to host, 2 a link event whose kind is the next byte), then one
-- MLC packet as it was on the wire: a 6-byte header (host socket, peripheral socket, length
-- of the whole packet big-endian, credit, control) and its payload. On socket pair 0/0 the
-- payload is a command or reply; on every other pair it is channel data.
--
-- Copyright the TAVMUX developers; GPL-2.0-or-later.

local mlc = Proto("mlc", "MLC transport")

local directions = { [0] = "host to peripheral", [1] = "peripheral to host", [2] = "link event" }
local events = { [3] = "link up: Init goes out", [4] = "link reset", [5] = "link ended (last channel closed)" }
local codes = {
  [0x00] = "Init", [0x01] = "OpenChannel", [0x02] = "CloseChannel", [0x03] = "Credit",
  [0x04] = "CreditRequest", [0x05] = "Debit", [0x06] = "DebitRequest", [0x07] = "ConfigSocket",
  [0x08] = "Exit", [0x7F] = "Error",
  [0x80] = "InitReply", [0x81] = "OpenChannelReply", [0x82] = "CloseChannelReply",
  [0x83] = "CreditReply", [0x84] = "CreditRequestReply", [0x85] = "DebitReply (0x85)",
  [0x86] = "DebitReply", [0x87] = "ConfigSocketReply", [0x88] = "ExitReply",
}
local errors = {
  [0] = "bad transaction packet length", [1] = "data without room", [2] = "unexpected reply",
  [3] = "credit overflow", [4] = "not initialised", [5] = "packet too long",
  [6] = "packet incomplete", [7] = "no such channel",
}

local f = {
  direction = ProtoField.uint8("mlc.direction", "Direction", base.DEC, directions),
  event = ProtoField.uint8("mlc.event", "Link event", base.DEC, events),
  host_socket = ProtoField.uint8("mlc.host_socket", "Host socket", base.HEX),
  peer_socket = ProtoField.uint8("mlc.peer_socket", "Peripheral socket", base.HEX),
  length = ProtoField.uint16("mlc.length", "Length", base.DEC),
  credit = ProtoField.uint8("mlc.credit", "Credit", base.DEC),
  control = ProtoField.uint8("mlc.control", "Control", base.HEX),
  code = ProtoField.uint8("mlc.code", "Code", base.HEX, codes),
  result = ProtoField.uint8("mlc.result", "Result", base.HEX),
  revision = ProtoField.uint8("mlc.revision", "Revision", base.DEC),
  channel_host = ProtoField.uint8("mlc.channel.host_socket", "Channel host socket", base.HEX),
  channel_peer = ProtoField.uint8("mlc.channel.peer_socket", "Channel peripheral socket", base.HEX),
  amount = ProtoField.uint16("mlc.credit_amount", "Credit granted, wanted or taken back", base.DEC),
  h2p = ProtoField.uint16("mlc.size.h2p", "Packet size host to peripheral", base.DEC),
  p2h = ProtoField.uint16("mlc.size.p2h", "Packet size peripheral to host", base.DEC),
  status_level = ProtoField.uint8("mlc.status_level", "Status level", base.DEC),
  error = ProtoField.uint8("mlc.error", "Error code", base.DEC, errors),
  data = ProtoField.bytes("mlc.data", "Channel data"),
  extra = ProtoField.bytes("mlc.extra", "Bytes the command does not define"),
}
mlc.fields = f

local bad_length = ProtoExpert.new("mlc.bad_length", "Length field disagrees with the bytes captured",
                                   expert.group.MALFORMED, expert.severity.WARN)
local short = ProtoExpert.new("mlc.short", "Packet shorter than its header",
                              expert.group.MALFORMED, expert.severity.ERROR)
mlc.experts = { bad_length, short }

-- What follows the code byte, by code: the fields in order with their widths and the word
-- the summary line gives them (nil: the channel's socket pair, shown as "80/02"). The
-- summary reads as `tavmux trace` and the simulator's trace write the packet.
local pair = { { f.channel_host, 1 }, { f.channel_peer, 1 } }
local function with_pair(...) return { pair[1], pair[2], ... } end
local layouts = {
  [0x00] = { { f.revision, 1, "rev" } },
  [0x01] = with_pair({ f.amount, 2, "credit" }),
  [0x02] = with_pair(),
  [0x03] = with_pair({ f.amount, 2, "credit" }),
  [0x04] = with_pair({ f.amount, 2, "wanted" }),
  [0x05] = with_pair({ f.amount, 2, "amount" }),
  [0x07] = { { f.channel_peer, 1, "socket" }, { f.h2p, 2, "h2p" }, { f.p2h, 2, "p2h" }, { f.status_level, 1, "status" } },
  [0x7F] = { { f.error, 1, "code" } },
  [0x80] = { { f.result, 1, "result" }, { f.revision, 1, "rev" } },
  [0x81] = { { f.result, 1, "result" }, { f.amount, 2, "credit" } },
  [0x82] = { { f.result, 1, "result" } },
  [0x83] = { { f.result, 1, "result" } },
  [0x84] = { { f.result, 1, "result" }, { f.amount, 2, "credit" } },
  [0x86] = { { f.result, 1, "result" }, { f.amount, 2, "taken" } },
  [0x87] = { { f.result, 1, "result" }, { f.h2p, 2, "h2p" }, { f.p2h, 2, "p2h" }, { f.status_level, 1, "status" } },
  [0x88] = { { f.result, 1, "result" } },
}

local function transaction(tvb, tree, pinfo)
  local code = tvb(0, 1):uint()
  tree:add(f.code, tvb(0, 1))
  local words = { codes[code] or string.format(code >= 0x80 and "reply code=0x%02x" or "command code=0x%02x", code) }
  local sockets = {}
  local at = 1
  for _, field in ipairs(layouts[code] or {}) do
    local width = field[2]
    if at + width > tvb:len() then break end
    tree:add(field[1], tvb(at, width))
    local value = tvb(at, width):uint()
    if field[3] then
      table.insert(words, field[3] .. "=" .. value)
    else
      table.insert(sockets, string.format("%02x", value))
      if #sockets == 2 then table.insert(words, table.concat(sockets, "/")) end
    end
    at = at + width
  end
  if at < tvb:len() then tree:add(f.extra, tvb(at)) end
  pinfo.cols.info:append(table.concat(words, " "))
end

function mlc.dissector(tvb, pinfo, root)
  if tvb:len() < 1 then return 0 end
  pinfo.cols.protocol = "MLC"
  local tree = root:add(mlc, tvb())
  local direction = tvb(0, 1):uint()
  tree:add(f.direction, tvb(0, 1))
  if direction == 2 then
    if tvb:len() >= 2 then
      tree:add(f.event, tvb(1, 1))
      pinfo.cols.info = "-- " .. (events[tvb(1, 1):uint()] or "link event")
    end
    return tvb:len()
  end
  pinfo.cols.info = direction == 0 and "host> " or "dev>  "
  local packet = tvb(1):tvb()
  if packet:len() < 6 then
    tree:add_proto_expert_info(short)
    pinfo.cols.info:append("packet of " .. packet:len() .. " bytes")
    return tvb:len()
  end
  local header = tree:add(mlc, packet(0, 6), "Header")
  header:add(f.host_socket, packet(0, 1))
  header:add(f.peer_socket, packet(1, 1))
  local length_item = header:add(f.length, packet(2, 2))
  header:add(f.credit, packet(4, 1))
  header:add(f.control, packet(5, 1))
  if packet(2, 2):uint() ~= packet:len() then length_item:add_proto_expert_info(bad_length) end
  local hs, ps = packet(0, 1):uint(), packet(1, 1):uint()
  if hs == 0 then
    if packet:len() > 6 then
      transaction(packet(6):tvb(), tree, pinfo)
    else
      pinfo.cols.info:append("transaction len=" .. packet(2, 2):uint() .. " (no payload)")
    end
  else
    if packet:len() > 6 then tree:add(f.data, packet(6)) end
    pinfo.cols.info:append(string.format("data %02x/%02x len=%d credit=%d", hs, ps, packet:len(),
                                         packet(4, 1):uint()))
  end
  return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, mlc)
