import { describe, expect, it } from 'vitest';
import { composeAwsTables, splitAwsTables } from '../src/lib/awsSettings';
import { sourceKind } from '../src/lib/sourceKinds';

describe('AWS tables form', () => {
  it('composes region, tables and budget into the settings JSON, the keys into the vaulted credential, and the host from the region', () => {
    const f = { region: ' eu-west-1 ', tables: 'Orders, Customers ,', budget: 2.5, accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 's/k', sessionToken: '' };
    const c = composeAwsTables(f, sourceKind('dynamodb').apiHost!);
    expect(c).toEqual({
      host: 'dynamodb.eu-west-1.amazonaws.com',
      user: '',
      password: '{"accessKeyId":"AKIDEXAMPLE","secretAccessKey":"s/k"}',
      database: '{"region":"eu-west-1","tables":["Orders","Customers"],"maxReadCapacity":2.5}',
    });
    expect(JSON.parse(composeAwsTables({ ...f, sessionToken: 'tok' }, '').password).sessionToken).toBe('tok');
    // A saved connection shows its settings, never its keys; left empty, the saved credential stays.
    const saved = splitAwsTables(c.database);
    expect(saved).toEqual({ region: 'eu-west-1', tables: 'Orders, Customers', budget: 2.5, accessKeyId: '', secretAccessKey: '', sessionToken: '' });
    expect(composeAwsTables(saved, 'dynamodb.{region}.amazonaws.com').password).toBe('');
  });

  it('starts a DynamoDB query tab from a keyed read of the first table whose placeholders refuse to run', () => {
    const kind = sourceKind('dynamodb');
    const text = kind.queryTemplate!('{"region":"us-east-1","tables":["Orders"]}', 100);
    expect(JSON.parse(text)).toMatchObject({ operation: 'query', table: 'Orders', keyConditionExpression: '#pk = :pk' });
    expect(text.includes(kind.templatePlaceholder!.marker)).toBe(true);
    expect(kind.templatePlaceholder!.refusal).toBe(
      'Replace the partition key placeholders with your key name and a typed value before running this query.',
    );
  });
});
