-- Wireshark/tshark dissector for Wirelet's 124-byte frame.
--
-- Wire layout (no length field, marker or checksum; both ends rely on the size;
-- the C++ side names these once, in net/DataFrame.h):
--   OpCode  u8 @0          a sent frame carries 2
--   Index   u16 LE @1      the sender's counter mod 65536
--   Command u8 @3          a sent frame carries 3
--   Content 120 bytes @4   text up to its first zero byte, zeros after it
--
-- UDP: one datagram is one frame; any other size than 124 is malformed.
-- TCP: the stream is cut into frames 124 bytes at a time, as the sender wrote
-- them, however it was segmented; a rest shorter than a frame when the stream
-- ends (FIN, RST, or the end of the capture) is shown as a short frame.
--
-- Found by port (preferences), by Decode As (udp.port, tcp.port) or by a
-- heuristic: OpCode 2 and Command 3 at the start of each 124-byte frame (over
-- TCP, of a segment of at least one frame, or of a stream's first segment of
-- at least the 4-byte header).
--
-- Install for one user: copy this file to ~/.local/lib/wireshark/plugins/.
-- One run: tshark -X lua_script:wirelet.lua -r capture.pcapng

-- The package installs this file into Wireshark's global plugins folder, so a
-- per-user copy or a -X lua_script: of it is often a second load into the same
-- Lua state. Proto() refuses a second protocol of the same name with an error
-- at load time; the copy loaded first (global folder, then the user's, then
-- -X) already decodes everything, so a later copy steps aside silently.
if Dissector.get("wirelet") then
    return
end

local FRAME_SIZE = 124
local HEADER_SIZE = 4
local CONTENT_SIZE = 120
local SENT_OPCODE = 2
local SENT_COMMAND = 3
local INDEX_RANGE = 65536

-- pinfo.port_type values (epan's port_type enum).
local PT_TCP = 2
local PT_UDP = 3

local wirelet = Proto("wirelet", "Wirelet frame")

local f_opcode = ProtoField.uint8("wirelet.opcode", "OpCode", base.DEC)
local f_index = ProtoField.uint16("wirelet.index", "Index", base.DEC)
local f_command = ProtoField.uint8("wirelet.command", "Command", base.DEC)
local f_content = ProtoField.string("wirelet.content", "Content",
    "The text up to its first zero byte; bytes that are not UTF-8, control " ..
    "bytes and the backslash are written \\xHH and \\\\")
local f_padding = ProtoField.bytes("wirelet.padding", "Padding",
    base.NONE, "The Content bytes from the text's end on, zero in a sent frame")
local f_length = ProtoField.uint32("wirelet.length", "Length", base.DEC,
    nil, nil, "Bytes there are of a frame that is not 124 bytes long")
local f_excess = ProtoField.bytes("wirelet.excess", "Beyond the frame",
    base.NONE, "Bytes of a datagram after its first 124")
wirelet.fields = { f_opcode, f_index, f_command, f_content, f_padding, f_length, f_excess }

local e_opcode = ProtoExpert.new("wirelet.opcode.unexpected", "OpCode is not 2",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_command = ProtoExpert.new("wirelet.command.unexpected", "Command is not 3",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_padding = ProtoExpert.new("wirelet.padding.nonzero",
    "A byte after the text is not zero", expert.group.PROTOCOL, expert.severity.WARN)
local e_malformed = ProtoExpert.new("wirelet.malformed",
    "Malformed frame: a datagram that is not 124 bytes", expert.group.MALFORMED,
    expert.severity.ERROR)
local e_short = ProtoExpert.new("wirelet.short",
    "Short frame: the stream ended inside a frame", expert.group.MALFORMED,
    expert.severity.ERROR)
local e_repeat = ProtoExpert.new("wirelet.index.repeat",
    "Index repeats the previous frame's", expert.group.SEQUENCE, expert.severity.WARN)
local e_decrease = ProtoExpert.new("wirelet.index.decrease",
    "Index is lower than the previous frame's", expert.group.SEQUENCE, expert.severity.WARN)
local e_gap = ProtoExpert.new("wirelet.index.gap",
    "Index skips values after the previous frame's", expert.group.SEQUENCE,
    expert.severity.NOTE)
wirelet.experts = { e_opcode, e_command, e_padding, e_malformed, e_short, e_repeat,
    e_decrease, e_gap }

wirelet.prefs.udp_ports = Pref.range("UDP ports", "",
    "UDP ports whose datagrams are Wirelet frames (e.g. 5100,6100-6110)", 65535)
wirelet.prefs.tcp_ports = Pref.range("TCP ports", "",
    "TCP ports whose streams carry Wirelet frames (e.g. 7100)", 65535)
wirelet.prefs.flag_gaps = Pref.bool("Flag Index gaps", false,
    "Flag an Index that skips values. Off by default: gaps are normal (the " ..
    "window counts refused presses, and a TCP server shares one counter " ..
    "across its connections)")

local udp_port_table = DissectorTable.get("udp.port")
local tcp_port_table = DissectorTable.get("tcp.port")

local fx_tcp_stream = Field.new("tcp.stream")
local fx_tcp_seq = Field.new("tcp.seq")
local fx_tcp_len = Field.new("tcp.len")
local fx_tcp_fin = Field.new("tcp.flags.fin")
local fx_tcp_rst = Field.new("tcp.flags.reset")
local fx_tcp_payload = Field.new("tcp.payload")
local fx_udp_length = Field.new("udp.length")

-- The innermost value of a field in this packet (the last one dissected).
local function last(extractor)
    local all = { extractor() }
    return all[#all]
end

---------------------------------------------------------------------------
-- State. Each packet is analysed once, at the first dissection that has the
-- TCP fields at hand (the first pass whenever it builds a protocol tree:
-- Wireshark, tshark in one pass, tshark -2 with a filter), and read back in
-- later ones, so a packet looks the same however often it is dissected again.

-- Index sequence, per direction of a stream: direction key -> {index, frame}.
local last_index
-- Per decoded 124-byte frame (frame key): {index, frame} of the frame before
-- it in the same direction, or false for the first one.
local previous_of
-- TCP directions wirelet has dissected: direction key -> state of the tail
-- (see track_tcp_segment).
local tcp_directions
-- Packet number -> list of short frames to show there.
local short_frames
-- UDP conversations that carried a frame: address/port pair key -> the first
-- packet decoded in it.
local udp_conversations
-- Packets whose TCP segment was followed: packet number -> true.
local tracked
-- Whether the end-of-capture tails must be worked out again, and whether
-- some packet was first followed in a later pass (its first pass had no
-- fields), which leaves the end of the capture unknown.
local tails_dirty
local tracked_late

local function reset()
    last_index = {}
    previous_of = {}
    tcp_directions = {}
    short_frames = {}
    udp_conversations = {}
    tracked = {}
    tails_dirty = true
    tracked_late = false
end

reset()
wirelet.init = reset

local function endpoint(address, port)
    return tostring(address) .. ":" .. port
end

local function tcp_direction_key(stream, pinfo)
    return "tcp " .. stream .. " " .. endpoint(pinfo.src, pinfo.src_port)
end

local function udp_direction_key(pinfo)
    return "udp " .. endpoint(pinfo.src, pinfo.src_port) .. " " ..
        endpoint(pinfo.dst, pinfo.dst_port)
end

-- Both directions of a UDP address/port pair.
local function udp_conversation_key(pinfo)
    local a = endpoint(pinfo.src, pinfo.src_port)
    local b = endpoint(pinfo.dst, pinfo.dst_port)
    if a > b then
        a, b = b, a
    end
    return a .. " " .. b
end

---------------------------------------------------------------------------
-- Text

-- Length of the valid UTF-8 sequence at byte i of s, or nil.
local function utf8_length_at(s, i)
    local c = s:byte(i)
    local length, min
    if c < 0x80 then
        return 1
    elseif c >= 0xC2 and c <= 0xDF then
        length, min = 2, 0x80
    elseif c >= 0xE0 and c <= 0xEF then
        length, min = 3, 0x800
    elseif c >= 0xF0 and c <= 0xF4 then
        length, min = 4, 0x10000
    else
        return nil
    end
    local code = c % (2 ^ (7 - length))
    for k = 1, length - 1 do
        local b = s:byte(i + k)
        if not b or b < 0x80 or b > 0xBF then
            return nil
        end
        code = code * 64 + (b - 0x80)
    end
    if code < min or code > 0x10FFFF or (code >= 0xD800 and code <= 0xDFFF) then
        return nil -- overlong, beyond Unicode, or a surrogate
    end
    return length
end

-- The text as printable UTF-8: bytes that are not UTF-8, control bytes and
-- the backslash escaped (\xHH, \\), so every byte of it can be read back.
local function escape_text(s)
    local out = {}
    local i = 1
    while i <= #s do
        local c = s:byte(i)
        local length = utf8_length_at(s, i)
        if c == 0x5C then
            out[#out + 1] = "\\\\"
            i = i + 1
        elseif c < 0x20 or c == 0x7F or not length then
            out[#out + 1] = string.format("\\x%02x", c)
            i = i + 1
        else
            out[#out + 1] = s:sub(i, i + length - 1)
            i = i + length
        end
    end
    return table.concat(out)
end

---------------------------------------------------------------------------
-- Columns: the first Wirelet frame of a packet sets them, the next ones
-- append to the Info column.

local function show_in_columns(pinfo, summary)
    if tostring(pinfo.cols.protocol) ~= "Wirelet" then
        pinfo.cols.protocol = "Wirelet"
        pinfo.cols.info = summary
    else
        pinfo.cols.info:append(", " .. summary)
    end
end

local function frame_summary(index, text)
    return string.format('Index=%d "%s"', index, text)
end

---------------------------------------------------------------------------
-- Index sequence

-- direction(): the direction key of the frame, nil when it cannot be told
-- yet (the frame is then analysed at a later dissection).
local function check_sequence(tvb, pinfo, index_item, direction, index)
    local key = pinfo.number .. ":" .. tvb:offset()
    local previous = previous_of[key]
    if previous == nil then
        local from = direction()
        if not from then
            return
        end
        previous = last_index[from] or false
        previous_of[key] = previous
        last_index[from] = { index = index, frame = pinfo.number }
    end
    if not previous then
        return
    end
    local step = (index - previous.index) % INDEX_RANGE
    if step == 0 then
        index_item:add_proto_expert_info(e_repeat, string.format(
            "Index %d repeats the Index of the previous frame (in packet %d)",
            index, previous.frame))
    elseif step >= INDEX_RANGE / 2 then
        index_item:add_proto_expert_info(e_decrease, string.format(
            "Index %d is lower than the previous frame's %d (in packet %d)",
            index, previous.index, previous.frame))
    elseif step > 1 and wirelet.prefs.flag_gaps then
        index_item:add_proto_expert_info(e_gap, string.format(
            "Index %d skips %d value(s) after the previous frame's %d (in packet %d)",
            index, step - 1, previous.index, previous.frame))
    end
end

---------------------------------------------------------------------------
-- One frame

-- Adds the fields of a frame held by tvb: 124 bytes or fewer (a short frame,
-- decoded as the window does: bytes that did not arrive read as zero).
-- Returns the protocol item, the Index item, the Index and the escaped text.
local function add_frame(tvb, tree)
    local size = math.min(tvb:len(), FRAME_SIZE)
    local item = tree:add(wirelet, tvb(0, size))

    -- A header field that did not arrive: generated, with the window's value.
    local function missing(field, value)
        local it = item:add(field, tvb(size, 0), value)
        it:set_generated()
        it:append_text(" (missing, reads as zero)")
        return it
    end

    local opcode, index, command = 0, 0, 0
    if size >= 1 then
        opcode = tvb(0, 1):uint()
        local it = item:add(f_opcode, tvb(0, 1))
        if opcode ~= SENT_OPCODE then
            it:add_proto_expert_info(e_opcode,
                string.format("OpCode is %d, a sent frame has %d", opcode, SENT_OPCODE))
        end
    else
        missing(f_opcode, 0)
    end

    local index_item
    if size >= 3 then
        index = tvb(1, 2):le_uint()
        index_item = item:add_le(f_index, tvb(1, 2))
    elseif size == 2 then
        index = tvb(1, 1):uint()
        index_item = item:add(f_index, tvb(1, 1), index)
        index_item:append_text(" (high byte missing, reads as zero)")
    else
        index_item = missing(f_index, 0)
    end

    if size >= 4 then
        command = tvb(3, 1):uint()
        local it = item:add(f_command, tvb(3, 1))
        if command ~= SENT_COMMAND then
            it:add_proto_expert_info(e_command,
                string.format("Command is %d, a sent frame has %d", command, SENT_COMMAND))
        end
    else
        missing(f_command, 0)
    end

    -- Content: what arrived of it; the rest reads as zero.
    local present = math.max(size - HEADER_SIZE, 0)
    local raw = present > 0 and tvb:raw(HEADER_SIZE, present) or ""
    local zero = raw:find("\0", 1, true)
    local text_length = zero and zero - 1 or present
    local text = escape_text(raw:sub(1, text_length))
    local offset = math.min(HEADER_SIZE, size)
    local content = item:add(f_content, tvb(offset, text_length), text)
    if text_length == 0 then
        content:set_text("Content: (empty)")
    end

    local padding_present = present - text_length
    local padding_length = CONTENT_SIZE - text_length
    if text_length == CONTENT_SIZE then
        item:add(tvb(FRAME_SIZE, 0), "Padding: none, the text fills Content")
    else
        local start = offset + text_length
        local padding = item:add(f_padding, tvb(start, padding_present))
        local nonzero, first = 0, nil
        for k = text_length + 1, present do
            if raw:byte(k) ~= 0 then
                nonzero = nonzero + 1
                first = first or k
            end
        end
        local label = string.format("Padding: %d bytes", padding_length)
        if padding_present < padding_length then
            label = label .. string.format(" (%d missing, read as zero)",
                padding_length - padding_present)
        end
        if nonzero == 0 then
            padding:set_text(label .. ", all zero")
        else
            padding:set_text(string.format("%s, %d not zero", label, nonzero))
            padding:add_proto_expert_info(e_padding, string.format(
                "%d byte(s) after the text are not zero, the first at frame offset %d (0x%02x)",
                nonzero, HEADER_SIZE + first - 1, raw:byte(first)))
        end
    end

    item:append_text(", " .. frame_summary(index, text))
    return item, index_item, index, text
end

---------------------------------------------------------------------------
-- UDP

local function dissect_datagram(tvb, pinfo, tree)
    local size = tvb:len()
    local conversation = udp_conversation_key(pinfo)
    udp_conversations[conversation] = math.min(udp_conversations[conversation] or pinfo.number,
        pinfo.number)
    local item, index_item, index, text = add_frame(tvb, tree)
    if size == FRAME_SIZE then
        check_sequence(tvb, pinfo, index_item, function()
            return udp_direction_key(pinfo)
        end, index)
        show_in_columns(pinfo, frame_summary(index, text))
        return
    end
    item:add(f_length, tvb(), size):set_generated()
    local shown
    if size < FRAME_SIZE then
        shown = "the window shows it padded with zeros"
    else
        shown = "the window shows nothing"
        item:add(f_excess, tvb(FRAME_SIZE))
    end
    item:add_proto_expert_info(e_malformed, string.format(
        "Malformed frame: a %d-byte datagram, a frame is %d bytes (%s)", size, FRAME_SIZE, shown))
    show_in_columns(pinfo, string.format("%s [malformed: %d bytes]",
        frame_summary(index, text), size))
end

-- An empty datagram reaches no UDP payload dissector: the postdissector marks
-- it when it belongs to a Wirelet port or conversation.
local function is_wirelet_udp_port(port)
    local dissector = udp_port_table:get_dissector(port)
    return dissector ~= nil and tostring(dissector) == tostring(Dissector.get("wirelet"))
end

local function mark_empty_datagram(tvb, pinfo, tree)
    local first = udp_conversations[udp_conversation_key(pinfo)]
    if not ((first and first < pinfo.number) or
            is_wirelet_udp_port(pinfo.src_port) or is_wirelet_udp_port(pinfo.dst_port)) then
        return
    end
    local item = tree:add(wirelet, tvb(tvb:len(), 0))
    item:append_text(", empty datagram")
    item:add(f_length, tvb(tvb:len(), 0), 0):set_generated()
    item:add_proto_expert_info(e_malformed, string.format(
        "Malformed frame: an empty datagram, a frame is %d bytes (the window shows nothing)",
        FRAME_SIZE))
    show_in_columns(pinfo, "[malformed: 0 bytes]")
end

---------------------------------------------------------------------------
-- TCP

-- The window cuts the stream as this does, with one rule more: a rest short
-- of a frame is shown alone after a quiet second (FrameAssembler::QuietLimit
-- in net/FrameAssembler.h; this note follows it).
local TCP_NOTE = "Note: the window cuts the stream into 124-byte frames too, but shows a " ..
    "rest short of a frame alone after 1 s with no byte on the connection; a frame " ..
    "whose bytes come more than 1 s apart shows there as two"

local function tcp_frame_length()
    return FRAME_SIZE
end

local function dissect_tcp_frame(tvb, pinfo, tree)
    local item, index_item, index, text = add_frame(tvb, tree)
    item:add(tvb(0, 0), TCP_NOTE)
    check_sequence(tvb, pinfo, index_item, function()
        local stream = last(fx_tcp_stream)
        return stream and tcp_direction_key(stream.value, pinfo)
    end, index)
    show_in_columns(pinfo, frame_summary(index, text))
    return FRAME_SIZE
end

local function dissect_stream(tvb, pinfo, tree)
    local stream, seq = last(fx_tcp_stream), last(fx_tcp_seq)
    if stream and seq then
        local key = tcp_direction_key(stream.value, pinfo)
        if not tcp_directions[key] and not tracked[pinfo.number] then
            -- Frames are counted from the first byte wirelet is given, as
            -- dissect_tcp_pdus starts cutting there.
            tcp_directions[key] = {
                start = seq.value, high = 0, tail = ByteArray.new(), tail_from = 0,
                ended = false, last_data = 0,
                who = endpoint(pinfo.src, pinfo.src_port),
            }
        end
    end
    dissect_tcp_pdus(tvb, tree, FRAME_SIZE, tcp_frame_length, dissect_tcp_frame)
    return tvb:len()
end

-- The tail of each TCP direction, followed in the first pass: `high` is the
-- stream offset (from `start`) after the last new byte, `tail` the bytes after
-- the last whole frame, `tail_from` the packet its first byte came in.
local function track_tcp_segment(direction, pinfo, seq, length, payload)
    local position = (seq - direction.start) % 2 ^ 32
    local stop = position + length
    if length == 0 or stop <= direction.high or not payload then
        return
    end
    local from = math.max(position, direction.high) - position -- skip retransmitted bytes
    local fresh = payload:subset(from, length - from)
    direction.high = stop
    direction.last_data = pinfo.number
    local outstanding = stop % FRAME_SIZE
    if outstanding == 0 then
        direction.tail = ByteArray.new()
    elseif outstanding <= fresh:len() then
        direction.tail = fresh:subset(fresh:len() - outstanding, outstanding)
        direction.tail_from = pinfo.number
    else
        local tail = direction.tail .. fresh
        direction.tail = tail:subset(tail:len() - outstanding, outstanding)
    end
    tails_dirty = true
end

local function end_direction(direction, pinfo, reason)
    if direction.ended then
        return
    end
    direction.ended = true
    if direction.tail:len() > 0 then
        local list = short_frames[pinfo.number] or {}
        list[#list + 1] = {
            who = direction.who, tail = direction.tail, tail_from = direction.tail_from,
            reason = reason,
        }
        short_frames[pinfo.number] = list
    end
    tails_dirty = true
end

-- Tails still open at the end of the capture, shown in the last packet of
-- their direction: known only once every packet was seen (a second pass:
-- Wireshark when a packet is looked at, tshark -2 with a filter, which
-- makes tshark build the tree in its first pass too).
local end_of_capture = {}

local function find_end_of_capture_tails()
    end_of_capture = {}
    for _, direction in pairs(tcp_directions) do
        if not direction.ended and direction.tail:len() > 0 then
            local list = end_of_capture[direction.last_data] or {}
            list[#list + 1] = {
                who = direction.who, tail = direction.tail, tail_from = direction.tail_from,
                reason = "at the end of the capture",
            }
            end_of_capture[direction.last_data] = list
        end
    end
    tails_dirty = false
end

local function show_short_frame(pinfo, tree, short, payload_field)
    local tail = short.tail
    local frame_tvb
    local payload_range = payload_field and payload_field.range
    if short.tail_from == pinfo.number and payload_range and payload_range:len() >= tail:len() then
        -- Every byte came in this packet: point at them.
        frame_tvb = payload_range:tvb():range(payload_range:len() - tail:len()):tvb()
    else
        frame_tvb = tail:tvb("Short frame")
    end
    local item, _, index, text = add_frame(frame_tvb, tree)
    item:add(f_length, frame_tvb(), tail:len()):set_generated()
    item:add_proto_expert_info(e_short, string.format(
        "Short frame: the stream from %s ended (%s) after %d of %d bytes of a frame " ..
        "(the window shows it padded with zeros)", short.who, short.reason, tail:len(),
        FRAME_SIZE))
    show_in_columns(pinfo, string.format("%s [short frame: %d bytes]",
        frame_summary(index, text), tail:len()))
end

---------------------------------------------------------------------------
-- Entry points

local function dissect(tvb, pinfo, tree)
    if pinfo.port_type == PT_TCP then
        return dissect_stream(tvb, pinfo, tree)
    end
    dissect_datagram(tvb, pinfo, tree)
    return tvb:len()
end

wirelet.dissector = dissect

-- OpCode 2 and Command 3 at the start of each whole frame in the data.
local function looks_like_frames(tvb)
    for offset = 0, tvb:len() - HEADER_SIZE, FRAME_SIZE do
        if tvb(offset, 1):uint() ~= SENT_OPCODE or tvb(offset + 3, 1):uint() ~= SENT_COMMAND then
            return false
        end
    end
    return true
end

local function heuristic_udp(tvb, pinfo, tree)
    if tvb:len() ~= FRAME_SIZE or not looks_like_frames(tvb) then
        return false
    end
    pinfo.conversation = wirelet
    -- The function itself: wirelet.dissector reads back as a Dissector, and a
    -- call through it would take away TCP's offer to reassemble.
    dissect(tvb, pinfo, tree)
    return true
end

-- Whether the segment holds the first bytes of its direction (relative
-- sequence number 1).
local function starts_stream()
    local seq = last(fx_tcp_seq)
    return seq ~= nil and seq.value == 1
end

-- A stream's first segment may hold less than a frame (its first frame split
-- across segments): its header is then enough to take the conversation, and
-- the frame is reassembled from there. Later segments need a whole frame.
local function heuristic_tcp(tvb, pinfo, tree)
    local size = tvb:len()
    if size < HEADER_SIZE or (size < FRAME_SIZE and not starts_stream()) or
        not looks_like_frames(tvb) then
        return false
    end
    pinfo.conversation = wirelet
    -- The function itself: wirelet.dissector reads back as a Dissector, and a
    -- call through it would take away TCP's offer to reassemble.
    dissect(tvb, pinfo, tree)
    return true
end

wirelet:register_heuristic("udp", heuristic_udp)
wirelet:register_heuristic("tcp", heuristic_tcp)

-- Stream ends and empty datagrams, which reach no payload dissector.
local wirelet_end = Proto("wirelet_end", "Wirelet short frames and empty datagrams")

-- Follows one TCP segment of a Wirelet stream, in the first dissection of
-- its packet that has the TCP fields.
local function track_packet(pinfo, stream, payload)
    local seq, length = last(fx_tcp_seq), last(fx_tcp_len)
    if tracked[pinfo.number] or not (seq and length) then
        return
    end
    tracked[pinfo.number] = true
    tracked_late = tracked_late or pinfo.visited
    local this = tcp_directions[tcp_direction_key(stream, pinfo)]
    if this then
        track_tcp_segment(this, pinfo, seq.value, length.value, payload and payload.value)
    end
    local fin, rst = last(fx_tcp_fin), last(fx_tcp_rst)
    if rst and rst.value then
        -- A reset ends both directions: nothing more comes either way.
        local other = tcp_directions["tcp " .. stream .. " " .. endpoint(pinfo.dst, pinfo.dst_port)]
        for _, direction in ipairs({ this or false, other or false }) do
            if direction then
                end_direction(direction, pinfo, "RST")
            end
        end
    elseif fin and fin.value and this then
        end_direction(this, pinfo, "FIN")
    end
end

function wirelet_end.dissector(tvb, pinfo, tree)
    if pinfo.port_type == PT_UDP then
        local udp_length = last(fx_udp_length)
        if udp_length and udp_length.value == 8 then
            mark_empty_datagram(tvb, pinfo, tree)
        end
        return
    end
    if pinfo.port_type ~= PT_TCP then
        return
    end
    local stream = last(fx_tcp_stream)
    local payload = last(fx_tcp_payload)
    if stream then
        track_packet(pinfo, stream.value, payload)
    end
    for _, short in ipairs(short_frames[pinfo.number] or {}) do
        show_short_frame(pinfo, tree, short, payload)
    end
    if pinfo.visited and not tracked_late then
        if tails_dirty then
            find_end_of_capture_tails()
        end
        for _, short in ipairs(end_of_capture[pinfo.number] or {}) do
            show_short_frame(pinfo, tree, short, payload)
        end
    end
end

register_postdissector(wirelet_end)

---------------------------------------------------------------------------
-- Ports

local registered = { udp = "", tcp = "" }

local function register_ports(table, old, new)
    if old ~= "" then
        table:remove(old, wirelet)
    end
    if new ~= "" then
        table:add(new, wirelet)
    end
end

function wirelet.prefs_changed()
    local udp, tcp = wirelet.prefs.udp_ports, wirelet.prefs.tcp_ports
    if udp ~= registered.udp then
        register_ports(udp_port_table, registered.udp, udp)
        registered.udp = udp
    end
    if tcp ~= registered.tcp then
        register_ports(tcp_port_table, registered.tcp, tcp)
        registered.tcp = tcp
    end
end

udp_port_table:add_for_decode_as(wirelet)
tcp_port_table:add_for_decode_as(wirelet)
