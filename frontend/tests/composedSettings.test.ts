import { describe, expect, it } from 'vitest';
import { composeSettings, credentialAccount, splitSettings } from '../src/lib/composedSettings';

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
