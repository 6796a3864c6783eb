-- Wireshark dissector for cnet capture files: the frames of a Cnet serial
-- line as cnetctl --capture, cnetctl sniff --capture and cnetsim --capture
-- write them (pcap, link type LINKTYPE_USER0 = 147).
--
-- Each record starts with a header of 6 bytes and the line's name:
--   "CN", version 1, direction (0 to the PLC, 1 from the PLC, 2 not
--   known), kind (0 frame, 1 leftover, 2 stray, 3 partial), the name's
--   length N, N bytes of the name; then the bytes as they went over the line.
--
-- Install: copy to ~/.local/lib/wireshark/plugins/ (the cnet-tools package
-- puts it in Wireshark's global plugin folder), or load it for one run:
--   tshark -X lua_script:cnet.lua -r capture.pcap -V
-- Fields: cnet.direction, cnet.record, cnet.line, cnet.kind (request, ACK,
-- NAK, none), cnet.station, cnet.command, cnet.command_type,
-- cnet.operation, cnet.device, cnet.address, cnet.count, cnet.data,
-- cnet.error_code, cnet.check (valid, invalid, missing), cnet.damaged,
-- cnet.problem, and for an answer cnet.request_in and cnet.time (since
-- that request).

local cnet = Proto("cnet", "Cnet serial computer link")

local directions = { [0] = "to PLC", [1] = "from PLC", [2] = "unknown" }
local records = { [0] = "frame", [1] = "leftover", [2] = "stray", [3] = "partial" }

local f = {
    version = ProtoField.uint8("cnet.version", "Record version"),
    direction = ProtoField.uint8("cnet.direction", "Direction", base.DEC, directions),
    record = ProtoField.uint8("cnet.record", "Record kind", base.DEC, records),
    line = ProtoField.string("cnet.line", "Line"),
    bytes = ProtoField.bytes("cnet.bytes", "Bytes on the line"),
    kind = ProtoField.string("cnet.kind", "Frame kind"),
    station = ProtoField.uint8("cnet.station", "Station"),
    command = ProtoField.string("cnet.command", "Command"),
    command_type = ProtoField.string("cnet.command_type", "Command type"),
    operation = ProtoField.string("cnet.operation", "Operation"),
    device = ProtoField.string("cnet.device", "Device"),
    address = ProtoField.uint32("cnet.address", "Address"),
    count = ProtoField.uint16("cnet.count", "Count"),
    data = ProtoField.string("cnet.data", "Data"),
    error_code = ProtoField.string("cnet.error_code", "NAK error code"),
    check = ProtoField.string("cnet.check", "Check"),
    damaged = ProtoField.bool("cnet.damaged", "Damaged"),
    problem = ProtoField.string("cnet.problem", "Problem"),
    request_in = ProtoField.framenum("cnet.request_in", "Request in frame", base.NONE, frametype.REQUEST),
    time = ProtoField.relative_time("cnet.time", "Time since the request"),
}
cnet.fields = f

local damaged_expert = ProtoExpert.new("cnet.damaged.expert", "Damaged frame", expert.group.MALFORMED, expert.severity.WARN)
cnet.experts = { damaged_expert }

local ENQ, EOT, ACK, NAK, ETX = 0x05, 0x04, 0x06, 0x15, 0x03

local function is_hex(c)
    return c ~= nil and ((c >= 48 and c <= 57) or (c >= 65 and c <= 70) or (c >= 97 and c <= 102))
end
local function hex_value(c)
    if c >= 48 and c <= 57 then return c - 48 end
    if c >= 65 and c <= 70 then return c - 55 end
    if c >= 97 and c <= 102 then return c - 87 end
    return 0
end

-- Decodes the bytes of one frame as cnetctl's decoder does: a table of its
-- fields and the first problem found.
local function decode(b)
    local n = #b
    local d = { devices = {}, addresses = {}, data = {}, check = "missing" }
    local function note(p) if d.problem == nil then d.problem = p end end
    if n == 0 then d.kind = "none"; note("no bytes"); return d end
    local first = b[1]
    if first == ENQ then d.kind = "request" elseif first == ACK then d.kind = "ACK"
    elseif first == NAK then d.kind = "NAK" else
        d.kind = "none"; note("it does not start with ENQ, ACK or NAK"); return d
    end
    local end_byte = first == ENQ and EOT or ETX
    local e = nil  -- 1-based position of the end byte
    for i = 2, n do if b[i] == end_byte then e = i; break end end
    if e == nil then
        note("cut off: no " .. (first == ENQ and "EOT" or "ETX"))
    elseif e + 2 > n then
        note("cut off: the check characters are missing")
    else
        local sum = 0
        for i = 1, e do sum = (sum + b[i]) % 256 end
        local got_ok = is_hex(b[e + 1]) and is_hex(b[e + 2])
        local got = got_ok and (hex_value(b[e + 1]) * 16 + hex_value(b[e + 2])) or -1
        if got == sum then d.check = "valid" else
            d.check = "invalid"
            note(string.format("check characters wrong (got %s, expected %02X)", string.char(b[e + 1], b[e + 2]), sum))
        end
        if d.check == "valid" and e + 2 < n then note(string.format("%d bytes after the check characters", n - e - 2)) end
    end
    local header = e and (e - 1) or n  -- bytes before the end byte
    if first == ACK and header == 1 then d.operation = "write acknowledged"; return d end
    if header < 3 then note("too short to name a station"); return d end
    if is_hex(b[2]) and is_hex(b[3]) then d.station = hex_value(b[2]) * 16 + hex_value(b[3])
    else note("the station is not two hex digits") end
    if header < 6 then note("too short to name a command"); return d end
    d.command = string.char(b[4])
    d.command_type = string.char(b[5], b[6])
    local cmd = string.lower(d.command)
    local words, bits = d.command_type == "SB", d.command_type == "SS"
    if (cmd ~= "r" and cmd ~= "w") or (not words and not bits) then
        note("unknown command"); return d
    end
    d.operation = (bits and "bit " or "word ") .. (cmd == "r" and "read" or "write")
    local read = cmd == "r"

    -- The fields between the command type and the end byte.
    local pos, last = 7, header
    local function fail(p) note(p); return false end
    local function hex(what)
        if last - pos + 1 < 2 or not is_hex(b[pos]) or not is_hex(b[pos + 1]) then
            return fail(what .. " is not two hex digits")
        end
        local v = hex_value(b[pos]) * 16 + hex_value(b[pos + 1])
        pos = pos + 2
        return v
    end
    local function text(len, what)
        if last - pos + 1 < len then return fail(what .. " runs past the end of the frame") end
        local chars = {}
        for i = pos, pos + len - 1 do chars[#chars + 1] = string.char(b[i]) end
        pos = pos + len
        return table.concat(chars)
    end
    local function device()
        local len = hex("the device name's length"); if not len then return false end
        local name = text(len, "the device name"); if not name then return false end
        d.devices[#d.devices + 1] = name
        if #name < 4 or name:sub(1, 1) ~= "%" then return fail("device name " .. name .. " does not start with %") end
        local digits = name:sub(4)
        if not digits:match("^%d+$") then return fail("device name " .. name .. " has no decimal address") end
        d.addresses[#d.addresses + 1] = tonumber(digits)
        return true
    end
    local function data_words(count)
        for _ = 1, count do
            local w = text(4, "the data"); if not w then return false end
            if not w:match("^%x%x%x%x$") then return fail("data word " .. w .. " is not four hex digits") end
            d.data[#d.data + 1] = w
        end
        return true
    end
    local function value()
        local v = hex("the bit's value"); if not v then return false end
        d.data[#d.data + 1] = string.format("%02X", v)
        return true
    end
    local function finish()
        if pos <= last then note(string.format("%d bytes more than the frame's fields", last - pos + 1)) end
    end

    if first == NAK then
        local code = text(4, "the error code")
        if code then d.error_code = code end
        finish(); return d
    end
    if first == ENQ then
        if words then
            if not device() then return d end
            local count = hex("the word count"); if not count then return d end
            d.count = count
            if not read and not data_words(count) then return d end
        else
            local blocks = hex("the block count"); if not blocks then return d end
            d.count = blocks
            for _ = 1, blocks do
                if not device() then return d end
                if not read and not value() then return d end
            end
        end
        finish(); return d
    end
    if not read then finish(); return d end
    local blocks = hex("the block count"); if not blocks then return d end
    if words then
        local count = hex("the byte count"); if not count then return d end
        d.count = math.floor(count / 2)
        if count % 2 ~= 0 then note("an odd byte count " .. count .. " for words") end
        if not data_words(math.floor(count / 2)) then return d end
    else
        d.count = blocks
        for _ = 1, blocks do
            if not hex("the byte count") then return d end
            if not value() then return d end
        end
    end
    finish()
    return d
end

-- Per line: the latest request, and for each answer the request it answers.
local last_request = {}
local answers = {}

function cnet.init()
    last_request = {}
    answers = {}
end

function cnet.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol = "CNET"
    local root = tree:add(cnet, tvb(), "Cnet")
    if len < 6 or tvb(0, 2):string() ~= "CN" then
        root:add_proto_expert_info(damaged_expert, "not a cnet record: no \"CN\" header")
        return
    end
    local direction = tvb(3, 1):uint()
    local record = tvb(4, 1):uint()
    local name_len = tvb(5, 1):uint()
    root:add(f.version, tvb(2, 1))
    root:add(f.direction, tvb(3, 1))
    root:add(f.record, tvb(4, 1))
    if 6 + name_len > len then
        root:add_proto_expert_info(damaged_expert, "the line's name does not fit the record")
        return
    end
    local line = name_len > 0 and tvb(6, name_len):string() or ""
    if name_len > 0 then root:add(f.line, tvb(6, name_len)) end
    local start = 6 + name_len
    local b = {}
    for i = start, len - 1 do b[#b + 1] = tvb(i, 1):uint() end
    if #b > 0 then root:add(f.bytes, tvb(start, len - start)) end
    local whole = #b > 0 and tvb(start, len - start) or tvb()

    local d = decode(b)
    root:add(f.kind, whole, d.kind)
    if d.station then root:add(f.station, whole, d.station) end
    if d.command then root:add(f.command, whole, d.command) end
    if d.command_type then root:add(f.command_type, whole, d.command_type) end
    if d.operation then root:add(f.operation, whole, d.operation) end
    for _, v in ipairs(d.devices) do root:add(f.device, whole, v) end
    for _, v in ipairs(d.addresses) do root:add(f.address, whole, v) end
    if d.count then root:add(f.count, whole, d.count) end
    for _, v in ipairs(d.data) do root:add(f.data, whole, v) end
    if d.error_code then root:add(f.error_code, whole, d.error_code) end
    root:add(f.check, whole, d.check)
    root:add(f.damaged, whole, d.problem ~= nil)
    if d.problem then
        root:add(f.problem, whole, d.problem)
        root:add_proto_expert_info(damaged_expert, d.problem)
    end

    -- An answer answers the latest request before it on its line.
    local from_plc = direction == 1 or (direction == 2 and (d.kind == "ACK" or d.kind == "NAK"))
    local to_plc = direction == 0 or (direction == 2 and d.kind == "request")
    if not pinfo.visited then
        if to_plc and d.kind == "request" then
            last_request[line] = { number = pinfo.number, time = pinfo.abs_ts }
        elseif from_plc and (d.kind == "ACK" or d.kind == "NAK") and last_request[line] then
            answers[pinfo.number] = last_request[line]
        end
    end
    local asked = answers[pinfo.number]
    if asked then
        root:add(f.request_in, whole, asked.number)
        -- The file's times are whole microseconds.
        local micros = math.floor((pinfo.abs_ts - asked.time) * 1e6 + 0.5)
        local secs = math.floor(micros / 1e6)
        root:add(f.time, whole, NSTime.new(secs, (micros - secs * 1e6) * 1000))
    end

    local info = (directions[direction] or "?") .. " " .. d.kind
    if record ~= 0 then info = info .. " [" .. (records[record] or "?") .. "]" end
    if d.station then info = info .. " station " .. d.station end
    if d.operation then info = info .. " " .. d.operation end
    if d.devices[1] then info = info .. " " .. table.concat(d.devices, ",") end
    if d.count then info = info .. " count " .. d.count end
    if #d.data > 0 then info = info .. " data " .. table.concat(d.data, " ") end
    if d.error_code then info = info .. " error " .. d.error_code end
    info = info .. " check " .. d.check
    if d.problem then info = info .. " DAMAGED: " .. d.problem end
    pinfo.cols.info = info
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, cnet)
