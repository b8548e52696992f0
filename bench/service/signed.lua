-- wrk script: signed GET /api/kids/collections with pre-signed headers.
-- Every request needs a fresh nonce, so run.mjs signs a pool of header sets
-- (timestamp, nonce, sign; one per line, tab-separated) before the run; each
-- wrk thread takes every n-th line. Arguments: POOL_FILE TOKEN THREADS.
local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end

function init(args)
  local file, token, n = args[1], args[2], tonumber(args[3])
  pool = {}
  local i = 0
  for line in io.lines(file) do
    if i % n == id then
      local ts, nonce, sign = line:match("([^\t]+)\t([^\t]+)\t([^\t]+)")
      pool[#pool + 1] = { ts, nonce, sign }
    end
    i = i + 1
  end
  auth = "Bearer " .. token
  next_index = 0
  exhausted = 0
end

function request()
  next_index = next_index + 1
  local entry = pool[next_index]
  if entry == nil then
    -- Out of fresh nonces: these repeats are refused (403) and show up as non-2xx.
    exhausted = exhausted + 1
    next_index = 1
    entry = pool[1]
  end
  return wrk.format("GET", "/api/kids/collections", {
    ["Content-Type"] = "application/json",
    ["X-Client-Type"] = "linux",
    ["X-Timestamp"] = entry[1],
    ["X-Nonce"] = entry[2],
    ["X-Sign"] = entry[3],
    ["Authorization"] = auth,
  })
end

function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d non2xx=%d errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.max, summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
