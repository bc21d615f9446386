// The workspaces: the drafts kept on this computer (the scope "local").
import folders from './workspacesFolders';
import admin from './workspacesAdmin';

export default {
  ...folders,
  ...admin,
  local: {
    eyebrow: 'Это устройство',
    title: 'Локальное',
    intro: 'Всё, что записано этим рекордером. Файлы лежат на диске и не зависят от воркспейса — он выбирается в момент отправки.',
    record: 'Записать',
    upload: 'Загрузить файл',
    filter: {
      all: 'Все',
      recorded: 'Не отправлены',
      uploading: 'Загружаются',
      failed: 'Ошибки',
    },
    disk: 'Занято на диске: {{size}}',
    clear_sent: 'Очистить отправленные',
    clear_title: 'Удалить отправленные файлы?',
    clear_text:
      'Локальные файлы {{count}} отправленных записей будут удалены с диска — освободится {{size}}. Сами записи останутся на сервере.',
    cancel: 'Отмена',
    delete: 'Удалить',
    deleting: 'Удаление...',
    file_deleted: 'файл удалён',
    empty: 'Записей на этом устройстве пока нет',
    start: 'Начать запись',
    process: 'Обработать',
    retry: 'Повторить',
    download: 'Скачать аудио',
    remove: 'Удалить с устройства',
    remove_title: 'Удалить запись с устройства?',
    remove_completed: 'Файл «{{name}}» будет удалён с диска. Сама расшифровка останется в воркспейсе.',
    remove_other: 'Файл «{{name}}» будет удалён с диска безвозвратно.',
    folder_title: 'Куда отправить',
    folder_all: 'Все записи',
    shortfall: 'Не хватает примерно {{minutes}} мин',
    top_up: 'Пополнить минуты',
    upgrade: 'Улучшить тариф',
    distributed:
      'В этом воркспейсе включено распределение минут по участникам. Обратитесь к владельцу — докупка минут здесь не поможет',
    size_mb: 'МБ',
    size_gb: 'ГБ',
  },
};
