// A fault-injecting HTTP proxy in front of a real S3 server, for tests of
// how our client copes with stores that misbehave. It forwards every request
// unchanged (so signatures stay valid) unless a rule says otherwise, and can
// record what was sent.
//
// Usage: node fault_proxy.js UPSTREAM_HOST:PORT
// Listens on an ephemeral port of 127.0.0.1 and prints "LISTENING <port>".
//
// Control requests (never forwarded), all plain text of "name value" lines:
//   POST /__proxy/config   rules, replacing the previous ones:
//       refuseMultiDelete 1      DeleteObjects answers 501 NotImplemented
//       failMultiDeletes N       the next N DeleteObjects are forwarded, then
//                                answered 500 InternalError (as s3rver
//                                does when its concurrent deletions race
//                                on a directory they emptied)
//       failKey REGEX            DeleteObject of a matching key answers 403
//                                AccessDenied; DeleteObjects reports it as
//                                an <Error> (the store did delete it)
//       failListAfterPages N     ListObjectsV2 pages after the N-th answer
//                                403 AccessDenied
//       deleteDelayMs N          holds every DeleteObject N ms before
//                                forwarding it
//       record 1                 keeps every request for /__proxy/request/I
//       transientFailures N      the next N S3 requests answer 503 SlowDown
//       failAll 1                every S3 request answers 500 InternalError
//       errorMessage TEXT        every error the upstream answers carries
//                                TEXT (may be empty) as its <Message>
//       neverAnswer 1            every S3 request is taken and never
//                                answered: a store that accepts
//                                connections and then stalls
// Requests in absolute form (the proxy used as an HTTP proxy) are forwarded
// to the same upstream.
//   GET /__proxy/stats     counters: connections (that carried S3 requests), requests,
//                          absoluteForm, deletes, multiDeletes, lists,
//                          maxInFlightDeletes, held (requests left unanswered)
//   GET /__proxy/request/I the I-th recorded request: "METHOD URL", header
//                          lines, a blank line, the body
//   POST /__proxy/reset    clears counters and recordings
'use strict'
const http = require('node:http')

const [upstreamHost, upstreamPort] = process.argv[2].split(':')
const agent = new http.Agent({ keepAlive: true, maxSockets: 256 })

let rules = { failKeys: [] }
let stats = {}
let recorded = []
let inFlightDeletes = 0

function reset() {
  stats = { connections: 0, requests: 0, absoluteForm: 0, deletes: 0, multiDeletes: 0, lists: 0, maxInFlightDeletes: 0, held: 0 }
  recorded = []
}
reset()

function parseRules(text) {
  const out = { failKeys: [] }
  for (const line of text.split('\n')) {
    const space = line.indexOf(' ')
    if (space < 0) continue
    const name = line.slice(0, space)
    const value = line.slice(space + 1)
    if (name === 'failKey') out.failKeys.push(new RegExp(value))
    else if (name === 'errorMessage') out.errorMessage = value
    else out[name] = Number(value)
  }
  return out
}

function s3Error(res, status, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) })
  res.end(body)
}

// Gives an upstream error answer the message of the errorMessage rule.
function replaceErrorMessage(upRes, answer) {
  if (upRes.statusCode < 400 || answer.length === 0) return answer
  const message = `<Message>${rules.errorMessage}</Message>`
  const text = answer.toString()
  const existing = /<Message\s*\/>|<Message>[^<]*<\/Message>/
  return Buffer.from(existing.test(text) ? text.replace(existing, message) : text.replace('</Code>', '</Code>' + message))
}

function keyOf(url) {
  const path = url.pathname.split('/').slice(2).join('/')
  return decodeURIComponent(path)
}

function failsKey(key) {
  return rules.failKeys.some((re) => re.test(key))
}

// Sends the request upstream and calls onReply with the upstream answer and
// its whole body; a failing upstream is answered 502.
function sendUpstream(req, body, res, onReply) {
  const up = http.request(
    { host: upstreamHost, port: upstreamPort, method: req.method, path: req.url, headers: req.headers, agent },
    (upRes) => {
      const chunks = []
      upRes.on('data', (c) => chunks.push(c))
      upRes.on('end', () => onReply(upRes, Buffer.concat(chunks)))
    }
  )
  up.on('error', (e) => s3Error(res, 502, 'BadGateway', String(e)))
  up.end(body)
}

function forward(req, body, res, onAnswer) {
  sendUpstream(req, body, res, (upRes, upstreamAnswer) => {
    const answer = onAnswer ? onAnswer(upRes, upstreamAnswer) : upstreamAnswer
    const headers = { ...upRes.headers }
    if (headers['content-length'] !== undefined && req.method !== 'HEAD') {
      headers['content-length'] = answer.length
    }
    delete headers['transfer-encoding']
    res.writeHead(upRes.statusCode, headers)
    res.end(req.method === 'HEAD' ? undefined : answer)
  })
}

// Adds an <Error> for each failing key of a DeleteObjects request.
function injectDeleteErrors(requestBody, answer) {
  const keys = [...requestBody.toString().matchAll(/<Key>([^<]*)<\/Key>/g)].map((m) => m[1])
  const failing = keys.filter((k) => failsKey(k.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&')))
  if (failing.length === 0) return answer
  const errors = failing
    .map((k) => `<Error><Key>${k}</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>`)
    .join('')
  return Buffer.from(answer.toString().replace('</DeleteResult>', errors + '</DeleteResult>'))
}

function control(req, url, body, res) {
  const send = (text) => {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text) })
    res.end(text)
  }
  if (url.pathname === '/__proxy/config') {
    rules = parseRules(body.toString())
    return send('ok\n')
  }
  if (url.pathname === '/__proxy/reset') {
    reset()
    return send('ok\n')
  }
  if (url.pathname === '/__proxy/stats') {
    return send(Object.entries(stats).map(([k, v]) => `${k} ${v}\n`).join('') + `recorded ${recorded.length}\n`)
  }
  const m = url.pathname.match(/^\/__proxy\/request\/(\d+)$/)
  if (m && recorded[Number(m[1])]) {
    const r = recorded[Number(m[1])]
    const head = [`${r.method} ${r.url}`, ...r.headers.map(([k, v]) => `${k}: ${v}`)].join('\n')
    const out = Buffer.concat([Buffer.from(head + '\n\n'), r.body])
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': out.length })
    return res.end(out)
  }
  s3Error(res, 404, 'NoSuchProxyResource', 'unknown control request')
}

function handle(req, body, res) {
  const url = new URL(req.url, 'http://proxy')
  // An absolute-form target: keep only path and query for the upstream.
  if (/^https?:\/\//.test(req.url)) {
    req.url = url.pathname + url.search
    stats.absoluteForm++
  }
  if (url.pathname.startsWith('/__proxy/')) return control(req, url, body, res)
  stats.requests++
  if (req.socket.counted !== stats) {
    req.socket.counted = stats  // counted once per socket since the last reset
    stats.connections++
  }
  if (rules.record) {
    const headers = []
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]])
    recorded.push({ method: req.method, url: req.url, headers, body })
  }
  if (rules.neverAnswer) {
    stats.held++
    return
  }
  if (rules.transientFailures > 0) {
    rules.transientFailures--
    return s3Error(res, 503, 'SlowDown', 'Please reduce your request rate.')
  }
  if (rules.failAll) return s3Error(res, 500, 'InternalError', 'We encountered an internal error. Please try again.')
  const segments = url.pathname.split('/').filter((s, i) => i > 0)
  const hasKey = segments.length > 1 && !(segments.length === 2 && segments[1] === '')
  if (req.method === 'POST' && url.searchParams.has('delete')) {
    stats.multiDeletes++
    if (rules.refuseMultiDelete) return s3Error(res, 501, 'NotImplemented', 'A header you provided implies functionality that is not implemented')
    if (rules.failMultiDeletes > 0) {
      rules.failMultiDeletes--
      return sendUpstream(req, body, res, () =>
        s3Error(res, 500, 'InternalError', 'We encountered an internal error. Please try again.'))
    }
    return forward(req, body, res, (upRes, answer) => (upRes.statusCode === 200 ? injectDeleteErrors(body, answer) : answer))
  }
  if (req.method === 'DELETE' && hasKey && !url.searchParams.has('uploadId')) {
    stats.deletes++
    inFlightDeletes++
    stats.maxInFlightDeletes = Math.max(stats.maxInFlightDeletes, inFlightDeletes)
    res.on('finish', () => inFlightDeletes--)
    if (failsKey(keyOf(url))) {
      return setTimeout(() => s3Error(res, 403, 'AccessDenied', 'Access Denied'), rules.deleteDelayMs || 0)
    }
    return setTimeout(() => forward(req, body, res), rules.deleteDelayMs || 0)
  }
  if (req.method === 'GET' && url.searchParams.get('list-type') === '2') {
    stats.lists++
    if (rules.failListAfterPages !== undefined && stats.lists > rules.failListAfterPages) {
      return s3Error(res, 403, 'AccessDenied', 'Access Denied')
    }
  }
  forward(req, body, res, rules.errorMessage === undefined ? undefined : replaceErrorMessage)
}

const server = http.createServer({ keepAliveTimeout: 60000 }, (req, res) => {
  const chunks = []
  req.on('data', (c) => chunks.push(c))
  req.on('end', () => handle(req, Buffer.concat(chunks), res))
})
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`)
})
// End with the test that started us.
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
