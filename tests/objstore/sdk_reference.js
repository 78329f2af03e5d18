// Computes request signatures with the stores' own Node SDKs for the cases given as JSON on
// standard input, so the tests can compare them with our clients. Only local signing functions
// are called; nothing is sent anywhere.
'use strict';
const fs = require('fs');

const cases = JSON.parse(fs.readFileSync(0, 'utf8'));

// Runs fn with the clock (Date.now and new Date()) pinned to `seconds`.
function atTime(seconds, fn) {
  const RealDate = Date;
  class FixedDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(seconds * 1000);
      else super(...args);
    }
    static now() { return seconds * 1000; }
  }
  global.Date = FixedDate;
  try {
    return fn();
  } finally {
    global.Date = RealDate;
  }
}

function oss(c) {
  const sign = require('ali-oss/lib/common/signUtils');
  if (c.kind === 'header') {
    const canonical = sign.buildCanonicalString(c.method, c.resource,
      { headers: c.headers, parameters: c.parameters }, c.date);
    return 'OSS ' + c.access_key + ':' + sign.computeSignature(c.secret_key, canonical);
  }
  const options = { method: c.method, subResource: c.subresource || {} };
  if (c.disposition) options.response = { 'content-disposition': c.disposition };
  if (c.process) options.process = c.process;
  if (c.traffic) options.trafficLimit = c.traffic;
  return sign._signatureForURL(c.secret_key, options, c.resource, c.expires).Signature;
}

async function obs(c) {
  const ObsClient = require('esdk-obs-nodejs');
  const client = new ObsClient({ access_key_id: c.access_key, secret_access_key: c.secret_key,
    server: 'https://' + c.server, signature: 'v2' });
  // The client finishes its set-up asynchronously.
  await new Promise(resolve => setTimeout(resolve, 0));
  if (c.kind === 'header') {
    const opt = { method: c.method, headers: Object.assign({}, c.headers), uri: c.uri, urlPath: c.url_path };
    client.util.doAuth(opt, 'test', { authPrefix: 'AWS', headerPrefix: 'x-amz-', headerMetaPrefix: 'x-amz-meta-',
      stsToken: 'x-amz-security-token' });
    return opt.headers.Authorization;
  }
  return atTime(c.time, () => {
    const res = client.createSignedUrlSync({ Method: c.method, Bucket: c.bucket, Key: c.key, Expires: c.expires,
      QueryParams: c.query || {} });
    return decodeURIComponent(new URL(res.SignedUrl).searchParams.get('Signature'));
  });
}

function cos(c) {
  const COS = require('cos-nodejs-sdk-v5');
  return COS.getAuthorization({ SecretId: c.secret_id, SecretKey: c.secret_key, Method: c.method, Key: c.key,
    Query: c.query || {}, Headers: c.headers || {}, KeyTime: c.key_time });
}

function qiniu(c) {
  const q = require('qiniu');
  const mgr = new q.rs.BucketManager(new q.auth.digest.Mac(c.access_key, c.secret_key), new q.conf.Config());
  return mgr.privateDownloadUrl(c.domain, c.key, c.deadline);
}

function upyun(c) {
  const up = require('upyun');
  const service = new up.Service(c.service, c.operator, c.password);
  return up.sign.genSign(service, { method: c.method, path: c.path, date: c.date, contentMd5: c.content_md5 });
}

const stores = { oss, obs, cos, qiniu, upyun };
(async () => {
  const out = [];
  for (const c of cases) out.push(await stores[c.store](c));
  process.stdout.write(JSON.stringify(out));
})();
