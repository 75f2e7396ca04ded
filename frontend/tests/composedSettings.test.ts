import { describe, expect, it } from 'vitest';
import { composeSettings, credentialAccount, splitSettings } from '../src/lib/composedSettings';
import { awsCredentialText, composeAwsTarget, splitAwsTarget } from '../src/lib/awsSettings';

describe('composed connection settings', () => {
  it('composes the account form into the key=value settings and back, leaving empty settings out', () => {
    const f = { account: ' MyOrg-MyAccount ', user: 'ME', secret: 'pat', name: 'DB.PUBLIC', first: 'WH', second: 'R' };
    const c = composeSettings('accountToken', f);
    expect(c).toEqual({ host: 'MyOrg-MyAccount', user: 'ME', password: 'pat', database: 'DB.PUBLIC?warehouse=WH&role=R' });
    expect(composeSettings('accountToken', { ...f, first: '', second: ' ' }).database).toBe('DB.PUBLIC');
    expect(composeSettings('accountToken', { ...f, first: '' }).database).toBe('DB.PUBLIC?role=R');
    expect(splitSettings('accountToken', c.host, c.user, c.database)).toEqual({ ...f, account: 'MyOrg-MyAccount', secret: '' });
  });

  it('fills the project form\'s host from the API host and its user from the credential\'s account', () => {
    const key = JSON.stringify({ type: 'service_account', client_email: 'reader@p.iam.gserviceaccount.com', private_key: 'k' });
    const c = composeSettings('projectCredential', { account: '', user: '', secret: key, name: 'my-project', first: 'EU', second: 'sales' }, 'bigquery.googleapis.com');
    expect(c).toEqual({ host: 'bigquery.googleapis.com', user: 'reader@p.iam.gserviceaccount.com', password: key, database: 'my-project?location=EU&dataset=sales' });
    expect(credentialAccount(JSON.stringify({ type: 'authorized_user', client_id: 'cid' }))).toBe('cid');
    expect(credentialAccount('not json')).toBe('');
    const saved = splitSettings('projectCredential', c.host, c.user, c.database);
    expect(saved).toMatchObject({ name: 'my-project', first: 'EU', second: 'sales', secret: '' });
    // Edited without pasting the credential again: the saved account stays.
    expect(composeSettings('projectCredential', saved, 'bigquery.googleapis.com').user).toBe('reader@p.iam.gserviceaccount.com');
  });
});

describe('AWS target forms', () => {
  it('composes the target record, the keys and the regional host, and splits a saved target back without its keys', () => {
    const f = {
      region: ' eu-west-1 ', targetKind: 'cluster' as const, target: 'analytics', database: 'dev',
      secretArn: 'arn:aws:secretsmanager:eu-west-1:123456789012:secret:rs', accessKeyId: 'AKID', secretAccessKey: 's/k+', sessionToken: '',
    };
    const c = composeAwsTarget(f, 'redshift-data.{region}.amazonaws.com');
    expect(c.host).toBe('redshift-data.eu-west-1.amazonaws.com');
    expect(c.user).toBe('');
    expect(c.password).toBe('{"accessKeyId":"AKID","secretAccessKey":"s/k+"}');
    expect(c.database).toBe('{"region":"eu-west-1","targetKind":"cluster","target":"analytics","database":"dev","secretArn":"arn:aws:secretsmanager:eu-west-1:123456789012:secret:rs"}');
    expect(awsCredentialText({ accessKeyId: 'ASIA', secretAccessKey: 's', sessionToken: 'tok' })).toBe('{"accessKeyId":"ASIA","secretAccessKey":"s","sessionToken":"tok"}');
    // An edit that leaves the keys empty sends no secret, so the saved one is used.
    expect(awsCredentialText({ accessKeyId: ' ', secretAccessKey: '', sessionToken: '' })).toBe('');
    expect(splitAwsTarget(c.database)).toEqual({ ...f, region: 'eu-west-1', accessKeyId: '', secretAccessKey: '' });
    expect(splitAwsTarget('not json').targetKind).toBe('workgroup');
  });
});
